// Delivery latency of the cloud link: uploads one job at a time to
// relayharbor-cloud over one keep-alive connection, and times each from the
// moment its upload is written to the last byte of that job at the printer,
// read from print_sink's --log lines ("<bytes> <wall-clock ns>"). The next
// job is uploaded once the previous one arrived. No process start or
// connection set-up is charged to a delivery.
//   delivery_client --port P --code PRINTER_CODE --sink-log FILE
//                   [--base-path PATH] [--jobs N] [--size BYTES] [--jitter MS] [--gap S]
// Job 0 is a warm-up and is not counted. Prints one latency per line, in
// microseconds.
#include <fstream>
#include <random>
#include <thread>

#include "cloud_client.hpp"

namespace {

std::int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the sink's log as it grows, from its end when opened: earlier
// deliveries belong to earlier runs.
class SinkLog {
 public:
  explicit SinkLog(const std::string& path) : in_(path) { in_.seekg(0, std::ios::end); }
  // Waits up to 60 s for the next delivery; returns its bytes and the time of its last byte.
  std::pair<std::size_t, std::int64_t> next() {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    std::string line;
    while (Clock::now() < give_up) {
      const auto at = in_.tellg();
      if (std::getline(in_, line) && !in_.eof()) {
        const auto space = line.find(' ');
        return {std::stoul(line.substr(0, space)), std::stoll(line.substr(space + 1))};
      }
      // Nothing, or a line not yet ended: read it again later.
      in_.clear();
      in_.seekg(at);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::fprintf(stderr, "no delivery within 60 s\n");
    std::exit(1);
  }

 private:
  std::ifstream in_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::string basePath = "/calderine/DeskCourier/cloud", code, sinkLog;
  int jobs = 100, size = 1024, jitterMs = 0, gapS = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = static_cast<unsigned short>(std::stoi(v));
    else if (a == "--base-path") basePath = v;
    else if (a == "--code") code = v;
    else if (a == "--sink-log") sinkLog = v;
    else if (a == "--jobs") jobs = std::stoi(v);
    else if (a == "--size") size = std::stoi(v);
    else if (a == "--jitter") jitterMs = std::stoi(v);
    else if (a == "--gap") gapS = std::stoi(v);
  }
  if (!port || code.empty() || sinkLog.empty() || size <= 0) {
    std::fprintf(stderr, "usage: delivery_client --port P --code CODE --sink-log FILE [options]\n");
    return 2;
  }
  Client cloud(port, basePath);
  SinkLog sink(sinkLog);
  std::mt19937 random(std::random_device{}());
  for (int n = 0; n <= jobs; ++n) {
    if (gapS > 0 && n > 0) std::this_thread::sleep_for(std::chrono::seconds(gapS));
    if (jitterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % jitterMs));
    // Each job is numbered in its first line.
    std::string data = "job " + std::to_string(n) + "\n";
    data.resize(static_cast<std::size_t>(size), 'x');
    const auto body = nlohmann::json{{"printer_code", code}, {"priority", 5}, {"raw_data", base64(data)},
                                     {"source_app", "bench"}}.dump();
    const auto start = wallNs();
    cloud.call(http::verb::post, "/print.php", body);
    const auto [bytes, lastByte] = sink.next();
    if (bytes != data.size()) {
      std::fprintf(stderr, "delivery %d held %zu bytes\n", n, bytes);
      return 1;
    }
    if (n == 0) std::fprintf(stderr, "warm-up job: %lld ms\n", static_cast<long long>((lastByte - start) / 1000000));
    else std::printf("%lld\n", static_cast<long long>((lastByte - start) / 1000));
    std::fflush(stdout);
  }
  return 0;
}
