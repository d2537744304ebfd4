CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<20000)
INSERT INTO t(name, v) SELECT printf('name-%d', x*7919 % 10007), x*0.5 FROM c;
CREATE INDEX tn ON t(name);
UPDATE t SET v = v*2 WHERE id % 3 = 0;
DELETE FROM t WHERE id % 5 = 0;
PRAGMA integrity_check;
SELECT count(*), sum(v) FROM t;
