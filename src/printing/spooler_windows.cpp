// Spooler backend for the Windows print spooler (winspool.drv), bound lazily
// by name so the program starts on systems without it.
#include <windows.h>

#include <climits>
#include <mutex>

#include "printing/spooler_backend.hpp"
#include "codec/utf16_windows.hpp"

namespace rh::spooler {
namespace {

// A library loaded on its first use, once per process, from any thread.
class LazyDll {
 public:
  explicit LazyDll(const wchar_t* name) : name_(name) {}
  HMODULE handle() {
    std::call_once(once_, [this] { module_ = LoadLibraryW(name_); });
    return module_;
  }

 private:
  const wchar_t* name_;
  std::once_flag once_;
  HMODULE module_ = nullptr;
};

// One function of a LazyDll, looked up on its first use.
class LazyProc {
 public:
  LazyProc(LazyDll& dll, const char* name) : dll_(dll), name_(name) {}
  template <typename Fn>
  Fn get() {
    std::call_once(once_, [this] {
      if (HMODULE m = dll_.handle()) proc_ = GetProcAddress(m, name_);
    });
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc_));
  }

 private:
  LazyDll& dll_;
  const char* name_;
  std::once_flag once_;
  FARPROC proc_ = nullptr;
};

// The spooler's level-1 document description.
struct DOC_INFO_1 {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
};

using OpenPrinterFn = BOOL(WINAPI*)(LPWSTR, HANDLE*, void*);
using StartDocFn = DWORD(WINAPI*)(HANDLE, DWORD, BYTE*);
using HandleFn = BOOL(WINAPI*)(HANDLE);
using WritePrinterFn = BOOL(WINAPI*)(HANDLE, void*, DWORD, DWORD*);

LazyDll winspool(L"winspool.drv");
LazyProc procOpenPrinter(winspool, "OpenPrinterW");
LazyProc procStartDoc(winspool, "StartDocPrinterW");
LazyProc procStartPage(winspool, "StartPagePrinter");
LazyProc procWritePrinter(winspool, "WritePrinter");
LazyProc procEndPage(winspool, "EndPagePrinter");
LazyProc procEndDoc(winspool, "EndDocPrinter");
LazyProc procClosePrinter(winspool, "ClosePrinter");

// Closes the handle on every way out.
class PrinterHandle {
 public:
  explicit PrinterHandle(HANDLE h) : h_(h) {}
  ~PrinterHandle() {
    if (auto close = procClosePrinter.get<HandleFn>()) close(h_);
  }
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

Error printDocument(const std::string& printerName, std::string_view rawData) {
  auto open = procOpenPrinter.get<OpenPrinterFn>();
  auto startDoc = procStartDoc.get<StartDocFn>();
  auto startPage = procStartPage.get<HandleFn>();
  auto write = procWritePrinter.get<WritePrinterFn>();
  auto endPage = procEndPage.get<HandleFn>();
  auto endDoc = procEndDoc.get<HandleFn>();
  auto close = procClosePrinter.get<HandleFn>();
  // Without the spooler nothing can be opened.
  if (!open || !startDoc || !startPage || !write || !endPage || !endDoc || !close) return kOpenFailed;
  // WritePrinter counts bytes in 32 bits.
  if (rawData.size() > ULONG_MAX) return "print job too large for the spooler";

  std::wstring name = toWide(printerName);
  HANDLE raw = nullptr;
  if (!open(name.data(), &raw, nullptr)) return kOpenFailed;
  PrinterHandle printer(raw);

  wchar_t docName[] = L"WebPrint";
  wchar_t dataType[] = L"RAW";
  DOC_INFO_1 doc{docName, nullptr, dataType};
  if (startDoc(printer.get(), 1, reinterpret_cast<BYTE*>(&doc)) == 0) return kDocumentRefused;

  // The document is ended on every way out once it was started.
  Error result;
  if (!startPage(printer.get())) {
    result = "printer refused the page";
  } else {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(rawData.size());
    if (!write(printer.get(), const_cast<char*>(rawData.data()), size, &written) || written != size) {
      result = kWriteFailed;
    }
    if (!endPage(printer.get()) && !result) result = "printer did not take the page";
  }
  if (!endDoc(printer.get()) && !result) result = kJobNotTaken;
  return result;
}

}  // namespace rh::spooler
