# Runs modules of Python's own test package and prints one line per test
# with its outcome, and nothing that changes from run to run (no timings),
# so two runs can be compared byte for byte. Tracebacks go to stderr.
# Exit status 0 when every test passed.
import sys
import unittest


class Outcomes(unittest.TestResult):
    def __init__(self):
        super().__init__()
        self.lines = []

    def note(self, test, outcome):
        self.lines.append(f"{test.id()} {outcome}")

    def addSuccess(self, test):
        super().addSuccess(test)
        self.note(test, "ok")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.note(test, "FAIL")

    def addError(self, test, err):
        super().addError(test, err)
        self.note(test, "ERROR")

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.note(test, "skipped")

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.note(test, "expected failure")

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.note(test, "unexpected success")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.note(subtest, "FAIL")


suite = unittest.TestSuite()
for name in sys.argv[1:]:
    suite.addTests(unittest.defaultTestLoader.loadTestsFromName("test." + name))
result = Outcomes()
suite.run(result)
for line in result.lines:
    print(line)
print("tests run", result.testsRun)
for _, text in result.failures + result.errors:
    sys.stderr.write(text)
sys.exit(0 if result.wasSuccessful() else 1)
