// Load for a running relayharbor-cloud: jobs per second through
// upload -> poll -> status with several printers at once, and the time a
// poll takes to hand out one waiting job. Speaks HTTP/1.1 with keep-alive.
// Given several instances (--port P1,P2,...), each printer uploads through
// one and polls and reports through the next.
#include <algorithm>
#include <thread>
#include <vector>

#include "cloud_client.hpp"

// Sorts a copy and takes the element at index p times the size, clamped to the last index. With
// 1000 samples, p 0.99 picks index 990, and p 1.0 asks for 1000, which the clamp turns into 999,
// the maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int main(int argc, char** argv) {
  std::vector<unsigned short> ports{8080};
  std::string basePath = "/calderine/DeskCourier/cloud";
  // Defaults apply when a flag is not given.
  int printers = 8, jobsPerPrinter = 250, jobBytes = 1024, samples = 1000;
  // Flags come in flag/value pairs. A last flag with no value after it is skipped, and unknown
  // flags are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") {
      ports.clear();
      // Splits the list on commas. For "8080,8081": at 0 the comma is at 4, giving 8080; at 5 no
      // comma is found so the end, 9, is used, giving 8081; then at becomes 10, which is past the
      // size, and the loop stops.
      for (std::size_t at = 0; at <= v.size();) {
        const auto comma = std::min(v.find(',', at), v.size());
        // Any value given to --port replaces the default 8080.
        ports.push_back(static_cast<unsigned short>(std::stoi(v.substr(at, comma - at))));
        at = comma + 1;
      }
    } else if (a == "--base-path")
      basePath = v;
    else if (a == "--printers")
      printers = std::stoi(v);
    else if (a == "--jobs-per-printer")
      jobsPerPrinter = std::stoi(v);
    else if (a == "--job-bytes")
      jobBytes = std::stoi(v);
    else if (a == "--samples")
      samples = std::stoi(v);
  }
  std::string data(static_cast<std::size_t>(jobBytes), '\0');
  // The pattern i*7+3, wrapped into a char, gives every run the same payload bytes. It is encoded
  // once and the same text is shared by all threads.
  for (int i = 0; i < jobBytes; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + 3);
  const std::string raw = base64(data);
  // The steady clock's tick count gives this run its own client_id suffix for registration.
  const auto runId = std::to_string(Clock::now().time_since_epoch().count());

  // codes[p] is the printer code of printer p, registered through the first instance before any
  // timing starts.
  std::vector<std::string> codes;
  {
    // The scope closes this registration connection before the threads open their own.
    Client c(ports[0], basePath);
    for (int p = 0; p < printers; ++p) {
      const auto v =
          c.call(http::verb::post, "/smart-register.php",
                 nlohmann::json{{"client_id", "bench-" + runId}, {"printer_name", "P" + std::to_string(p)}}.dump());
      // call() has already exited the process on any failure, so this answer is a success object.
      codes.push_back(v["printer_code"]);
    }
  }

  // 1. Each printer's own connection: upload one job, poll it, report it.
  std::vector<std::thread> threads;
  // t0 is taken before the threads start, so each thread's two connects count toward the measured
  // time.
  const auto t0 = Clock::now();
  for (int p = 0; p < printers; ++p) {
    // The lambda captures the shared vectors by reference, since they are only read, and captures
    // p by value.
    threads.emplace_back([&, p] {
      const auto n = ports.size();
      // Printer p uploads through instance p mod n and polls through instance p+1 mod n. With 3
      // ports, printer 2 uploads through ports[2] and polls through ports[0], so a job stored by
      // one instance must be handed out by another. With one port both are the same instance, but
      // they still use separate connections.
      Client up(ports[static_cast<std::size_t>(p) % n], basePath);
      Client c(ports[static_cast<std::size_t>(p + 1) % n], basePath);
      const std::string code = codes[static_cast<std::size_t>(p)];
      const std::string upload =
          nlohmann::json{{"printer_code", code}, {"priority", 5}, {"raw_data", raw}, {"source_app", "bench"}}.dump();
      for (int j = 0; j < jobsPerPrinter; ++j) {
        up.call(http::verb::post, "/print.php", upload);
        // Whatever this poll returns, whether none, this job, or an earlier one, each job is
        // reported completed. A job missed here can be handed out by a later poll.
        const auto polled = c.call(http::verb::get, "/poll.php?printer_code=" + code);
        for (const auto& job : polled["jobs"]) {
          c.call(http::verb::post, "/status.php",
                 nlohmann::json{{"error_message", ""}, {"job_id", job["job_id"]}, {"status", "completed"}}.dump());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The count is of uploads, not of completions seen.
  const int jobs = printers * jobsPerPrinter;
  std::printf("throughput: %d jobs of %d bytes, %d printers, %zu instance(s), %.2f s, %.0f jobs/s\n", jobs, jobBytes,
              printers, ports.size(), seconds, jobs / seconds);
  // With --samples 0 only the throughput phase runs.
  if (samples == 0) return 0;

  // 2. Time for a poll to hand out one waiting job.
  Client c(ports[0], basePath);
  const std::string code = codes[0];
  const std::string upload =
      nlohmann::json{{"printer_code", code}, {"priority", 5}, {"raw_data", raw}, {"source_app", "bench"}}.dump();
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    c.call(http::verb::post, "/print.php", upload);
    // Only the poll is timed, not the upload before it or the status report after it.
    const auto s = Clock::now();
    const auto polled = c.call(http::verb::get, "/poll.php?printer_code=" + code);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    // Anything other than exactly one job ends the run with exit code 1. That includes a job still
    // queued for this printer from phase 1.
    if (polled["count"] != 1) {
      std::fprintf(stderr, "expected one job, got %s\n", polled.dump().c_str());
      return 1;
    }
    // Completing the job leaves the queue empty, so the next round's poll sees only its own
    // upload.
    c.call(
        http::verb::post, "/status.php",
        nlohmann::json{{"error_message", ""}, {"job_id", polled["jobs"][0]["job_id"]}, {"status", "completed"}}.dump());
  }
  // The four figures come from the same sorted copy. The max is percentile 1.0, clamped to the
  // last element.
  std::printf("hand-out: %d polls of one waiting job, median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", samples,
              percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99), percentile(ms, 1.0));
  return 0;
}
