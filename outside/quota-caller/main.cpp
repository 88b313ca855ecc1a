// quota-caller: loads Quotaguard by path and calls its control object, once or from
// several threads, or measures it (bench).
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "outside/quota-caller/bench.h"
#include "outside/quota-caller/quotalib.h"
#include "platform/codepage/codepage.h"

namespace kivo::quotacaller {
namespace {

// These exit statuses match the help text; 1 comes only from RunBench.
constexpr int kUsage = 2;
constexpr int kLoadFailed = 3;
constexpr int kNoObject = 4;

void PrintHelp(std::FILE* out) {
  std::fputs(
      "usage: quota-caller [options] can-send <user> <count>\n"
      "       quota-caller [options] record <userId> <to> <from> <content> <uniqueId>\n"
      "       quota-caller [--lib PATH] bench [--rows N[,N...]] [--threads N[,N...]] [--calls N]\n"
      "\n"
      "Loads the quota control library with dlopen, resolves OpenKivoSmsControl and\n"
      "CloseKivoSmsControl, and calls CanSend or RecordSms on one control object.\n"
      "\n"
      "options:\n"
      "  --lib PATH      the library to load (default: libQuotaguard.so beside this program,\n"
      "                  else in ../lib as installed; a bare file name is taken from the\n"
      "                  current folder)\n"
      "  --threads N     call from N threads at once, all on the one object (default 1)\n"
      "  --repeat M      each thread calls M times (default 1); with more than one call in\n"
      "                  all, record appends \"-<thread>-<call>\" to the unique id\n"
      "  --help          this text\n"
      "\n"
      "Texts on the command line are UTF-8; they are converted to the ANSI code page\n"
      "(KIVO_ACP, default GBK) before they are passed, as the library expects.\n"
      "can-send prints \"true\" (may send) or \"false\" for a single call, and the counts\n"
      "\"allowed A refused R\" for several. The library finds its quota database\n"
      "kivoioctr.mdb and writes its day log in the folder of this program, and the\n"
      "server database through the registry store (KIVO_REGISTRY).\n"
      "\n"
      "bench measures CanSend and RecordSms (p50, p99, calls per second) in a temporary\n"
      "folder (KIVO_EXE_DIR points the library there) holding a copy of the\n"
      "kivoioctr.mdb beside this program filled with N history rows, next to the same\n"
      "counting queries run on one open SQLite connection per thread, and checks that\n"
      "every record arrived and no error was logged. Defaults:\n"
      "--rows 10000,100000 --threads 1,8 --calls 200 (calls per measurement).\n"
      "\n"
      "exit status: 0 done, 1 the bench lost a record or logged an error, 2 bad command\n"
      "line, 3 library (or the bench's folder) not ready, 4 no object.\n",
      out);
}

// Takes the whole text as one decimal int, with a leading minus allowed; "", "12a" and values out
// of range fail.
bool ParseInt(const char* text, int& out) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end && ptr != text;
}

// Goes through UTF-16 to reach the ANSI code page the library is given.
std::string Ansi(const char* utf8) { return codepage::Utf16ToAnsi(codepage::Utf8ToUtf16(utf8)); }

int Usage(const std::string& message) {
  std::fprintf(stderr, "quota-caller: %s\n", message.c_str());
  PrintHelp(stderr);
  return kUsage;
}

}  // namespace

int Main(int argc, char** argv) {
  // Looks for the library beside the program first, then in the installed ../lib, resolved to an
  // absolute path. If neither exists the first path stays, and the load reports the failure.
  std::string libPath = ProgramDir() + "libQuotaguard.so";
  if (::access(libPath.c_str(), F_OK) != 0) {
    // Installed: the program in bin/, the library in lib/.
    if (char* installed = ::realpath((ProgramDir() + "../lib/libQuotaguard.so").c_str(), nullptr)) {
      libPath = installed;
      std::free(installed);
    }
  }
  int threads = 1;
  int repeat = 1;
  int i = 1;
  // Options end at the first argument that does not start with "--"; that argument is the command,
  // and options after it belong only to bench.
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string opt = argv[i];
    // Checked before the value test, so --help needs no argument.
    if (opt == "--help") {
      PrintHelp(stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage(opt + " needs a value");
    if (opt == "--lib") {
      libPath = argv[++i];
    } else if (opt == "--threads") {
      if (!ParseInt(argv[++i], threads) || threads < 1) return Usage("--threads takes a positive number");
    } else if (opt == "--repeat") {
      if (!ParseInt(argv[++i], repeat) || repeat < 1) return Usage("--repeat takes a positive number");
    } else {
      return Usage("unknown option " + opt);
    }
  }
  if (i >= argc) return Usage("no command");
  std::string command = argv[i++];
  int left = argc - i;
  char** args = argv + i;

  BenchOptions bench;
  int count = 0;
  int userId = 0;
  if (command == "can-send") {
    // The user is passed as text, so only the count is parsed; a negative count passes ParseInt
    // and reaches the library unchanged.
    if (left != 2) return Usage("can-send takes <user> <count>");
    if (!ParseInt(args[1], count)) return Usage("count must be a whole number");
  } else if (command == "record") {
    // Only userId is numeric; the other four arguments are passed as converted text.
    if (left != 5) return Usage("record takes <userId> <to> <from> <content> <uniqueId>");
    if (!ParseInt(args[0], userId)) return Usage("userId must be a whole number");
  } else if (command == "bench") {
    std::string error;
    // bench parses everything after its name, and its errors are printed with the usage.
    if (!ParseBenchOptions(left, args, bench, error)) return Usage(error);
  } else {
    return Usage("unknown command " + command);
  }

  // The bench prepares its folder before it loads the library.
  if (command == "bench") return RunBench(bench, libPath);
  std::string error;
  std::unique_ptr<QuotaLibrary> lib = QuotaLibrary::Load(libPath, error);
  if (!lib) {
    std::fprintf(stderr, "quota-caller: %s\n", error.c_str());
    return kLoadFailed;
  }
  // The one control object every thread calls; it is closed when Main returns, before lib unloads
  // the library.
  SmsControl control(*lib);
  if (!control.get()) {
    std::fprintf(stderr, "quota-caller: OpenKivoSmsControl returned no object\n");
    return kNoObject;
  }

  // One counter per thread, each touched only by its own thread and summed after the join.
  std::vector<int> allowed(static_cast<std::size_t>(threads), 0);
  auto work = [&](int t) {
    if (command == "can-send") {
      // Each thread converts its own copies of the arguments.
      std::string user = Ansi(args[0]);
      for (int n = 0; n < repeat; ++n) {
        if (control->CanSend(user, count)) ++allowed[static_cast<std::size_t>(t)];
      }
    } else {
      std::string to = Ansi(args[1]), from = Ansi(args[2]), content = Ansi(args[3]), unique = Ansi(args[4]);
      // With more than one call in all, suffixes keep the ids distinct: --threads 2 --repeat 3
      // with id x records x-0-0 through x-1-2.
      bool many = static_cast<long long>(threads) * repeat > 1;
      for (int n = 0; n < repeat; ++n) {
        std::string id = many ? unique + "-" + std::to_string(t) + "-" + std::to_string(n) : unique;
        control->RecordSms(userId, to, from, content, id);
      }
    }
  };
  // A single thread runs on the calling thread, and no thread is started.
  if (threads == 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (std::thread& th : pool) th.join();
  }
  if (command == "can-send") {
    long long total = 0;
    for (int a : allowed) total += a;
    long long calls = static_cast<long long>(threads) * repeat;
    // A single call prints true or false; otherwise the sum is printed, e.g. 3 threads x 2 repeats
    // with 5 allowed prints "allowed 5 refused 1".
    if (calls == 1) {
      std::puts(total == 1 ? "true" : "false");
    } else {
      std::printf("allowed %lld refused %lld\n", total, calls - total);
    }
  }
  return 0;
}

}  // namespace kivo::quotacaller

int main(int argc, char** argv) { return kivo::quotacaller::Main(argc, argv); }
