// kivo-mkdb OUT SQL...: makes a new SQLite database file OUT from the SQL files, in order.
// The file appears only when every statement ran; an existing OUT is replaced.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: kivo-mkdb OUT SQL...\n"
      "Makes the SQLite database OUT from the SQL files, in order (an existing OUT is replaced).\n";
  // Only a lone --help or -h prints the usage to stdout and succeeds; any other call with fewer
  // than two arguments after the program name gets the usage on stderr and exit code 2.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string out = argv[1];
  // Statements run on OUT.tmp, which is removed first so that a leftover from an earlier run is
  // not added to; OUT is touched only by the final rename, so a failed run never leaves a
  // half-built OUT.
  std::string tmp = out + ".tmp";
  std::remove(tmp.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "kivo-mkdb: cannot create %s\n", tmp.c_str());
    // A failed open can still allocate a handle, so it is closed here too.
    sqlite3_close(db);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kivo-mkdb: cannot read %s\n", argv[i]);
      sqlite3_close(db);
      std::remove(tmp.c_str());
      return 1;
    }
    std::stringstream sql;
    // The whole file is read as one string, so sqlite3_exec runs its statements in turn and stops
    // at the first that fails.
    sql << in.rdbuf();
    char* error = nullptr;
    if (sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "kivo-mkdb: %s: %s\n", argv[i], error ? error : "failed");
      sqlite3_free(error);
      sqlite3_close(db);
      std::remove(tmp.c_str());
      return 1;
    }
  }
  sqlite3_close(db);
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "kivo-mkdb: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
