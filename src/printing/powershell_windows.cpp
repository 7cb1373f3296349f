/*
 * Runs a PowerShell command in a hidden child process and waits for it to exit. Standard input and
 * error go to NUL, and standard output goes to NUL or to a pipe that is read to the end. The child
 * inherits only the handles named in an explicit list. A non-zero exit code is a failure, and any
 * output read is then discarded. literal() quotes text as a PowerShell single-quoted string.
 */
#include "printing/powershell_windows.hpp"

#include <windows.h>

#include <memory>
#include <vector>

#include "codec/sys_error.hpp"
#include "codec/utf16_windows.hpp"

namespace rh::powershell {
namespace {

// Owns one handle and closes it on reset or destruction. INVALID_HANDLE_VALUE, which CreateFileW
// returns on failure, is stored as null, so one null check covers both failure values.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // Example: `a\"b` becomes `"a\\\"b"` (one backslash doubled plus one escaping the quote), and
  // `c:\dir\` becomes `"c:\dir\\"`. Backslashes that are not followed by a quote are written
  // unchanged.
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line += L'"';
}

Handle inheritableNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

}  // namespace

// Each ' is doubled, so "it's" becomes "'it''s'"; the curly single quotes are also written twice,
// which keeps them inside the literal as well.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (c == '\'') {
      out += '\'';
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80) {
      // U+2018..U+201B are E2 80 98..9B in UTF-8.
      const auto third = static_cast<unsigned char>(text[i + 2]);
      out += text[i + 1];
      out += text[i + 2];
      i += 2;
      // After `i += 2`, `i - 2` points at the E2 byte, so the whole three-byte character is
      // repeated.
      if (third >= 0x98 && third <= 0x9B) out.append(text, i - 2, 3);
    }
  }
  return out + "'";
}

Result<std::string> run(const std::string& command, bool keepOutput) {
  std::wstring line = L"powershell -NoProfile -Command ";
  appendQuoted(line, toWide(command));

  Handle in = inheritableNul(GENERIC_READ), nul = inheritableNul(GENERIC_WRITE);
  if (!in.h || !nul.h) return fail("open NUL: " + lastSystemReason());
  Handle readOut, writeOut;
  if (keepOutput) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Only the write end goes to the child; the read end stays in this process and is marked
    // non-inheritable.
    if (!CreatePipe(&readOut.h, &writeOut.h, &sa, 0)) return fail("pipe: " + lastSystemReason());
    SetHandleInformation(readOut.h, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE out = keepOutput ? writeOut.h : nul.h;

  // Only these handles reach the child, whatever other threads are starting.
  HANDLE inherited[] = {in.h, out, nul.h};
  // Without output capture, out is nul.h, so the list names in and nul only, without a duplicate
  // entry.
  const DWORD inheritedCount = out == nul.h ? 2 : 3;
  SIZE_T size = 0;
  // This sizing call only reports the buffer size the list needs; the second call fills the
  // buffer.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buffer(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail("start: " + lastSystemReason());
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> attrsGuard(
      attrs, DeleteProcThreadAttributeList);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, inheritedCount * sizeof(HANDLE),
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = nul.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Inheritance must be enabled here for the handle list to take effect.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail("exec: \"powershell\": " + lastSystemReason());
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copy of the write end goes, so the read below ends with the child.
  writeOut.reset();

  std::string output;
  // The pipe is drained before waiting, so a child writing more than the pipe holds is not left
  // blocked on a full pipe.
  if (keepOutput) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(readOut.h, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
  }
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return fail("wait: " + lastSystemReason());
  if (code != 0) return fail("exit status " + std::to_string(code));
  return output;
}

}  // namespace rh::powershell
