// A stand-in powershell.exe for the Windows tests. It reads the command the
// way PowerShell's tokenizer reads single-quoted literals and records what
// the printing command would act on:
//   Get-Content -LiteralPath '<path>' | Out-Printer -Name '<name>'
// writes the arguments, the path, the name and the file's bytes under the
// folder RH_STANDIN_RECORD, and exits with RH_STANDIN_EXIT (default 0). Any
// other text around the literals exits 99: the values changed the command.
//   Get-Printer | Select-Object -ExpandProperty Name
// prints RH_STANDIN_PRINTERS as it is.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isQuote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// A single-quoted literal at `at`: a pair of quote characters is one
// character of the text, a lone one ends it.
bool literal(const std::wstring& cmd, std::size_t& at, std::wstring& out) {
  if (at >= cmd.size() || !isQuote(cmd[at])) return false;
  for (++at; at < cmd.size(); ++at) {
    if (!isQuote(cmd[at])) {
      out += cmd[at];
    } else if (at + 1 < cmd.size() && isQuote(cmd[at + 1])) {
      out += cmd[++at];
    } else {
      ++at;
      return true;
    }
  }
  return false;
}

bool expect(const std::wstring& cmd, std::size_t& at, const std::wstring& text) {
  if (cmd.compare(at, text.size(), text) != 0) return false;
  at += text.size();
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string record = env("RH_STANDIN_RECORD");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  if (!record.empty()) {
    std::ofstream out(record + "\\args", std::ios::binary);
    for (const auto& a : args) out << a << '\0';
  }
  if (argc != 4) return 98;
  const std::wstring cmd = argv[3];
  if (cmd == L"Get-Printer | Select-Object -ExpandProperty Name") {
    const std::string names = env("RH_STANDIN_PRINTERS");
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), names.data(), static_cast<DWORD>(names.size()), &wrote, nullptr);
    return std::atoi(env("RH_STANDIN_EXIT").c_str());
  }
  std::size_t at = 0;
  std::wstring path, name;
  if (!expect(cmd, at, L"Get-Content -LiteralPath ") || !literal(cmd, at, path) ||
      !expect(cmd, at, L" | Out-Printer -Name ") || !literal(cmd, at, name) || at != cmd.size()) {
    return 99;
  }
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!record.empty()) {
    std::ofstream(record + "\\path", std::ios::binary) << utf8(path);
    std::ofstream(record + "\\name", std::ios::binary) << utf8(name);
    std::ofstream(record + "\\data", std::ios::binary) << bytes.str();
  }
  return std::atoi(env("RH_STANDIN_EXIT").c_str());
}
