-- The Kivo server's tables that the quota programs read (kivodb.mdb).
CREATE TABLE sys_user (
  id           INTEGER PRIMARY KEY,
  username     VARCHAR(255),
  name         VARCHAR(255),
  accountstate INTEGER
);

CREATE TABLE kivo_dept (
  deptid   INTEGER PRIMARY KEY,
  pdeptid  INTEGER,
  deptname VARCHAR(255),
  sortid   INTEGER
);

CREATE TABLE kivo_deptuser (
  deptid INTEGER,
  userid INTEGER,
  sortid INTEGER
);
