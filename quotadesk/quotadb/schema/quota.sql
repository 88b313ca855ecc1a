-- The quota database (kivoioctr.mdb). A row's id is unique: a second insert for an id
-- replaces the first, so concurrent upserts cannot leave two rows for one id.

-- Several programs share the file: with a write-ahead log no writer blocks a reader, and
-- a committed transaction survives a crash of the process that wrote it.
PRAGMA journal_mode = WAL;
CREATE TABLE kivoio_user (
  userId   INTEGER NOT NULL UNIQUE ON CONFLICT REPLACE,
  userName VARCHAR(255),
  realName VARCHAR(255)
);

CREATE TABLE kivoio_dept (
  deptId       INTEGER NOT NULL UNIQUE ON CONFLICT REPLACE,
  deptParentId INTEGER,
  deptName     VARCHAR(255),
  sortId       INTEGER
);

CREATE TABLE kivoio_deptuser (
  deptId INTEGER NOT NULL,
  userId INTEGER NOT NULL,
  sortId INTEGER,
  UNIQUE (deptId, userId) ON CONFLICT REPLACE
);

CREATE TABLE kivoio_user_config (
  userid    INTEGER NOT NULL UNIQUE ON CONFLICT REPLACE,
  smsright  INTEGER,
  total     INTEGER,
  righttype INTEGER,
  usedtotal INTEGER
);

CREATE TABLE kivoio_dept_config (
  deptid    INTEGER NOT NULL UNIQUE ON CONFLICT REPLACE,
  smsright  INTEGER,
  total     INTEGER,
  righttype INTEGER,
  usedtotal INTEGER
);

CREATE TABLE kivoio_smshistory (
  smsid    INTEGER PRIMARY KEY AUTOINCREMENT,
  userid   INTEGER,
  [to]     VARCHAR(255),
  [from]   VARCHAR(255),
  content  TEXT,
  uniqueid VARCHAR(255),
  timex    DATETIME,
  issent   INTEGER DEFAULT 0,
  isclear  INTEGER DEFAULT 0
);

-- The counting queries: a user's or a department's uncleared rows, and the company's
-- uncleared rows, each within the period, answered from the index alone.
CREATE INDEX kivoio_smshistory_userid ON kivoio_smshistory (userid, isclear, timex);
CREATE INDEX kivoio_smshistory_isclear ON kivoio_smshistory (isclear, timex);
CREATE INDEX kivoio_deptuser_userid ON kivoio_deptuser (userId);
