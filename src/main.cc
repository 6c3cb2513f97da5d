// Entry point: hands the arguments (without the program name) to run().
#include <string>
#include <vector>

#include "setup/mode.h"

#ifdef _WIN32
#include "os/wide_windows.h"

// Windows passes the command line as UTF-16; the program works in UTF-8 and takes
// the arguments as the system splits them.
int wmain(int, wchar_t**) {
  std::vector<std::string> args = tavik::windows::commandLineArguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return tavik::runMain(static_cast<int>(args.size()), argv.data());
}
#else
int main(int argc, char** argv) { return tavik::runMain(argc, argv); }
#endif
