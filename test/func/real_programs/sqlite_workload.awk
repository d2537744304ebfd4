# Prints a script for the sqlite3 shell: `rows` single-row inserts into a
# file database, two index builds, updates and deletes one row at a time
# and in bulk, a VACUUM, integrity checks and queries whose answers are the
# same on every run. awk -v rows=20000 -f sqlite_workload.awk
BEGIN {
  if (rows == "") rows = 20000
  seed = 12345
  split("ka lo mi nu re sa ti vo xe zu bra cle dri fo gu", syl, " ")
  print "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, score REAL, note TEXT);"
  print "BEGIN;"
  for (i = 1; i <= rows; i++) {
    name = ""
    for (k = rnd() % 4; k >= 0; k--) name = name syl[1 + rnd() % 15]
    note = ""
    for (k = rnd() % 12; k >= 0; k--) note = note syl[1 + rnd() % 15] " "
    printf "INSERT INTO item(name, grp, score, note) VALUES('%s', %d, %d.%02d, '%s');\n", \
      name, rnd() % 50, rnd() % 10000, rnd() % 100, note
  }
  print "COMMIT;"
  print "CREATE INDEX item_name ON item(name);"
  print "CREATE INDEX item_grp ON item(grp, score);"
  print "BEGIN;"
  for (i = 1; i <= rows / 4; i++)
    printf "UPDATE item SET score = score + %d, note = note || '%s' WHERE id = %d;\n", \
      rnd() % 500, syl[1 + rnd() % 15], 1 + rnd() % rows
  print "COMMIT;"
  print "UPDATE item SET name = upper(name) WHERE grp % 7 = 0;"
  print "BEGIN;"
  for (i = 1; i <= rows / 5; i++)
    printf "DELETE FROM item WHERE id = %d;\n", 1 + rnd() % rows
  print "COMMIT;"
  print "DELETE FROM item WHERE score < 500;"
  print "PRAGMA integrity_check;"
  print "SELECT count(*), round(sum(score), 2), total(length(note)) FROM item;"
  print "SELECT grp, count(*), round(avg(score), 3), min(name), max(name) FROM item GROUP BY grp ORDER BY grp;"
  print "SELECT id, name, score FROM item ORDER BY score DESC, id LIMIT 10;"
  print "SELECT name, count(*) AS n FROM item GROUP BY name ORDER BY n DESC, name LIMIT 10;"
  print "VACUUM;"
  print "PRAGMA integrity_check;"
  print "SELECT count(*) FROM item WHERE name LIKE 'DRI%' OR note LIKE '%zu zu%';"
}
function rnd() {
  # Small enough for awk's doubles to hold every product exactly.
  seed = (seed * 16807) % 2147483647
  return seed
}
