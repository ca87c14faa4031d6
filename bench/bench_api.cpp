// Sequential API calls per second against the cloud simulator on loopback, through the agent's whole pipeline
// (typed errors, token cache, retries, cancellation, user agent, the pooled libcurl client, JSON parsing of
// the answer), side by side with the physical limit measured in the same run: a bare libcurl loop that
// sends the same request over one reused connection and keeps the body unparsed. The ratio printed at the end
// is pipeline calls per second over bare calls per second.
//
// After the benchmarks, the peak memory of uploading one large file (1 GiB by default, --upload-mib=N) as a new
// task through the whole pipeline, beside a bare libcurl upload of the same file streamed from it with a read
// callback, each measured as this process's peak resident memory (VmHWM, reset before each upload).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "figures_reporter.h"
#include "net/curl_http_client.h"
#include "support/sim_process.h"

namespace {

constexpr const char* kClientId = "demo-client";
constexpr const char* kClientSecret = "demo-secret";

// The simulator as its own process on a free port, for the life of the benchmark program.
nolvo::testing::SimProcess& Sim() {
  static nolvo::testing::SimProcess sim;
  return sim;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A token for the bare loop, fetched once with plain libcurl.
std::string FetchToken(const std::string& url) {
  CURL* easy = curl_easy_init();
  std::string body;
  const std::string form = std::string("client_id=") + kClientId + "&client_secret=" + kClientSecret +
                           "&grant_type=client_credentials";
  const std::string tokenUrl = url + "/oauth/token";
  curl_easy_setopt(easy, CURLOPT_URL, tokenUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  const auto json = nlohmann::json::parse(body, nullptr, false);
  return json.is_object() ? json.value("access_token", "") : "";
}

void BM_BareCurlProjects(benchmark::State& state) {
  const std::string& url = Sim().Url();
  if (url.empty()) return state.SkipWithError("the simulator did not start");
  const std::string token = FetchToken(url);
  CURL* easy = curl_easy_init();
  std::string body;
  const std::string projects = url + "/projects";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "User-Agent: nolvo-filesystem-agent/" NOLVO_VERSION);
  curl_easy_setopt(easy, CURLOPT_URL, projects.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  long status = 0;
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) return state.SkipWithError("transfer failed");
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlProjects)->UseRealTime();

void BM_PipelineProjectsList(benchmark::State& state) {
  const std::string& url = Sim().Url();
  if (url.empty()) return state.SkipWithError("the simulator did not start");
  const auto api = nolvo::client::NewApiClient(std::make_shared<nolvo::net::CurlHttpClient>(), url, kClientId,
                                               kClientSecret, 0, nullptr, NOLVO_VERSION);
  const nolvo::Context ctx = nolvo::Context::Background();
  if (!api.Projects->List(ctx)) return state.SkipWithError("the first call failed");  // token and connection ready
  for (auto _ : state) {
    auto projects = api.Projects->List(ctx);
    if (!projects) return state.SkipWithError(projects.error().Text().c_str());
    benchmark::DoNotOptimize(projects->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelineProjectsList)->UseRealTime();

// ---- Peak memory of one large upload ----------------------------------------------------------------------

double StatusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return 0;
}

// Lets VmHWM start again from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t ReadFromFd(char* buffer, size_t size, size_t count, void* user) {
  const ssize_t n = ::read(*static_cast<int*>(user), buffer, size * count);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

// The bare way: one POST with the file streamed by a read callback, chunked like the agent's.
bool BareUpload(const std::string& url, const std::string& token, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  CURL* easy = curl_easy_init();
  std::string body;
  const std::string createUrl = url + "/tasks?project_id=8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  headers = curl_slist_append(headers, "X-Nolvo-Tags: task_name=big.pdf&file_name=big.pdf");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, createUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadFromFd);
  curl_easy_setopt(easy, CURLOPT_READDATA, &fd);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  long status = 0;
  const bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  ::close(fd);
  return ok && status == 201;
}

void UploadPeakMemory(long mib) {
  const std::string& url = Sim().Url();
  if (url.empty()) return;
  char dir[] = "/tmp/nolvo-bench-upload-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  const std::string path = std::string(dir) + "/big.pdf";
  // A file of the size asked for, written out so that reading it is real work.
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (long i = 0; i < mib; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    ::close(fd);
  }
  const auto api = nolvo::client::NewApiClient(std::make_shared<nolvo::net::CurlHttpClient>(), url, kClientId,
                                               kClientSecret, 0, nullptr, NOLVO_VERSION);
  const nolvo::Context ctx = nolvo::Context::Background();
  (void)api.Projects->List(ctx);  // token and connection ready

  ResetPeak();
  const double before = StatusMiB("VmRSS:");
  auto file = nolvo::ioutils::FileStream::Open(path);
  bool ok = false;
  if (file) {
    auto task = api.Tasks->Create(ctx, *file, {.Path = path, .Name = "big.pdf"}, "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4");
    ok = task.has_value();
    if (!task) std::printf("pipeline upload failed: %s\n", task.error().Text().c_str());
  }
  const double pipelinePeak = StatusMiB("VmHWM:");

  const std::string token = FetchToken(url);
  ResetPeak();
  const double bareBefore = StatusMiB("VmRSS:");
  const bool bareOk = BareUpload(url, token, path);
  const double barePeak = StatusMiB("VmHWM:");
  ::unlink(path.c_str());
  ::rmdir(dir);

  std::printf("\nUpload of one %ld MiB file, peak resident memory of this process:\n", mib);
  std::printf("  pipeline (Tasks.Create):  %8.1f MiB (%.1f MiB before)%s\n", pipelinePeak, before, ok ? "" : " FAILED");
  std::printf("  bare libcurl, streamed:   %8.1f MiB (%.1f MiB before)%s\n", barePeak, bareBefore,
              bareOk ? "" : " FAILED");
  std::printf("RESULT upload_peak_mib %.1f %.1f\n", pipelinePeak, barePeak);
}

}  // namespace

int main(int argc, char** argv) {
  long uploadMib = 1024;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--upload-mib=", 13) == 0) {
      uploadMib = std::atol(argv[i] + 13);
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  nolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // By wall time: a call's time is mostly the simulator's and the network's.
  const auto pipeline = reporter.Find("BM_PipelineProjectsList"), bare = reporter.Find("BM_BareCurlProjects");
  if (pipeline && bare && pipeline->wallNs > 0) {
    std::printf("pipeline %.0f calls/s  bare libcurl %.0f calls/s  pipeline/bare %.1f %%\n", 1e9 / pipeline->wallNs,
                1e9 / bare->wallNs, 100.0 * bare->wallNs / pipeline->wallNs);
  }
  if (uploadMib > 0) UploadPeakMemory(uploadMib);
  benchmark::Shutdown();
  return 0;
}
