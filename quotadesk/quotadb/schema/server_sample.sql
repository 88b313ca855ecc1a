-- A small organisation for tests and the demo: departments on three levels, active
-- users (accountstate null or 0) and inactive ones (1), a user in two departments and
-- one in none, names with a single quote and with Chinese text.
INSERT INTO kivo_dept (deptid, pdeptid, deptname, sortid) VALUES
  (1, 0, '总公司', 1),
  (2, 1, '研发部', 1),
  (3, 2, '测试组', 1),
  (4, 1, 'O''Brien Sales', 2),
  (5, 0, '市场部', 2);

INSERT INTO sys_user (id, username, name, accountstate) VALUES
  (1, 'admin', '管理员', NULL),
  (2, 'zhangsan', '张三', 0),
  (3, 'lisi', '李四', 1),
  (4, 'oneil', 'Pat O''Neil', NULL),
  (5, 'wangwu', '王五', 0),
  (6, 'zhaoliu', '赵六', NULL),
  (7, 'qianqi', '钱七', 2);

INSERT INTO kivo_deptuser (deptid, userid, sortid) VALUES
  (1, 1, 1),
  (2, 2, 1),
  (2, 5, 2),
  (3, 5, 1),
  (3, 3, 2),
  (4, 4, 1),
  (5, 7, 1);
