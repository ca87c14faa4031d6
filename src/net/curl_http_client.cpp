#include "net/curl_http_client.h"

#include <array>
#include <cctype>
#include <csignal>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/url.h"

namespace nolvo::net {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // CURLOPT_NOSIGNAL (needed with threads) also stops libcurl from shielding us from SIGPIPE when a peer
    // closes a TLS connection under a write; a broken pipe must be an error value, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

// "POST" -> "Post": how transport errors name the request ("Post \"https://...\": ...").
std::string MethodTitle(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one transfer reads from and writes to; lives on the calling thread's stack for the call.
struct Transfer {
  const Context* ctx = nullptr;
  // A cancellation ends the transfer only this long after it came (a request sent once); zero: at once.
  std::chrono::milliseconds grace{0};
  std::optional<std::chrono::steady_clock::time_point> cancelledAt;
  // Whether the transfer is to end now for a cancellation.
  bool Abandoned() {
    if (!ctx->Cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!cancelledAt) cancelledAt = now;
    return now - *cancelledAt >= grace;
  }
  CURL* easy = nullptr;
  ioutils::ByteStream* body = nullptr;
  std::optional<Error> bodyError;
  ioutils::ByteSink* sink = nullptr;
  bool sinkStarted = false;
  std::optional<Error> sinkError;
  std::string responseBody;
  Headers responseHeaders;
};

size_t ReadRequestBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->body->Read(std::span<char>(buffer, size * count));
  if (!n) {
    t->bodyError = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

size_t WriteResponseBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      Status wrote = t->sinkStarted ? Ok() : t->sink->Reset();
      t->sinkStarted = true;
      if (wrote) wrote = t->sink->Write(std::string_view(data, size * count));
      if (!wrote) {
        t->sinkError = wrote.error();
        return 0;  // aborts the transfer
      }
      return size * count;
    }
  }
  t->responseBody.append(data, size * count);
  return size * count;
}

size_t OnResponseHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->responseHeaders = Headers{};  // a new response begins (after an interim "100 Continue")
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->responseHeaders.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

// A second line of defence beside the wake-up: libcurl also stops a transfer whose context was cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Abandoned() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// Lets a cancelling thread interrupt the poll of a session, and becomes a no-op once the session is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Options every transfer has: its time limits, the protocols and TLS checks, and the callbacks that read the
// request body from and write the answer into `transfer`. `errorText` receives libcurl's own error message.
void SetTransferOptions(CURL* easy, const Request& request, const CurlHttpClientOptions& options, CURLSH* share,
                        Transfer& transfer, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A body may take as long as it needs while it keeps moving; a plain request has a total limit.
  if (request.Body != nullptr || (request.ResponseSink != nullptr && request.SinkIsDownload)) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options.stallBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTime.count()));
  } else {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // gzip only: every server has it, and it is cheap to make on the fly, which a server's brotli need not be.
  if (request.AcceptsCompressedAnswer) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteResponseBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnResponseHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // libcurl sends a request again on its own when the kept-alive connection it reused turns out closed before
  // an answer came, which for a request the service acts on once is a second request; a new connection has
  // nothing to retry. It is closed after the answer, so that it does not stay open beside the kept one.
  if (!request.Repeatable) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
}

// Local test services answer for any name below "localhost"; not every resolver maps those to loopback.
Slist ConnectLocalNamesToLoopback(CURL* easy, const std::string& host) {
  Slist connectTo;
  if (EndsWithNoCase(host, ".localhost")) Append(connectTo, host + "::127.0.0.1:");
  if (connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());
  return connectTo;
}

// The method, the request body (streamed from `transfer`, with its length or chunked) and the header lines.
Slist SetMethodBodyAndHeaders(CURL* easy, const Request& request, Transfer& transfer) {
  Slist headers;
  const bool sendsBody = request.Body != nullptr || (request.Method != "GET" && request.Method != "HEAD");
  if (request.Method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!sendsBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.Method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.Method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (request.Body == nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadRequestBody);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
      if (request.ContentLength) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*request.ContentLength));
      } else {
        Append(headers, "Transfer-Encoding: chunked");
      }
    }
    // libcurl would otherwise label every POST as a form.
    if (!request.Header.Has("Content-Type")) Append(headers, "Content-Type:");
  }
  for (const auto& [name, value] : request.Header.Entries()) {
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  Append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

// How a transfer ended, as far as libcurl tells.
struct TransferOutcome {
  CURLcode result = CURLE_OK;
  bool finished = false;   // libcurl reported the transfer done (with `result`)
  bool cancelled = false;  // the context ended it
  long status = 0;         // the answer's HTTP status, 0 without one
};

}  // namespace

// DNS answers and TLS sessions are shared by all sessions; connections are not (libcurl does not support
// sharing connections between threads), so each session keeps its own.
struct CurlHttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

class CurlHttpClient::Session {
 public:
  Session() : multi(curl_multi_init()), easy(curl_easy_init()), waker(std::make_shared<Waker>()) {
    waker->multi = multi;
  }
  ~Session() {
    waker->Detach();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the prepared easy handle until its transfer ends or `ctx` is cancelled; nothing when it could not be
  // started. A session whose multi handle failed is not reused.
  std::optional<TransferOutcome> Perform(const Context& ctx, Transfer& transfer) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      reusable = false;
      return std::nullopt;
    }
    TransferOutcome outcome;
    {
      auto onCancel = ctx.OnCancel([w = waker] { w->Wake(); });
      while (true) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          reusable = false;
          break;
        }
        if (running == 0) break;
        if (transfer.Abandoned()) {
          outcome.cancelled = true;
          break;
        }
        // Within a grace the wake-up has come already, so the wait is short enough to notice its end.
        const int waitMs = ctx.Cancelled() ? 20 : 1000;
        if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
          reusable = false;
          break;
        }
      }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        outcome.result = message->data.result;
        outcome.finished = true;
      }
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl_multi_remove_handle(multi, easy);
    return outcome;
  }

  CURLM* multi;
  CURL* easy;
  std::shared_ptr<Waker> waker;
  bool reusable = true;
};

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(options) {
  GlobalInitOnce();
  shared_ = std::make_unique<Shared>();
}

CurlHttpClient::~CurlHttpClient() {
  idle_.clear();  // sessions use the share handle, so they go first
}

std::unique_ptr<CurlHttpClient::Session> CurlHttpClient::Acquire() {
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      auto session = std::move(idle_.back());
      idle_.pop_back();
      return session;
    }
  }
  return std::make_unique<Session>();
}

void CurlHttpClient::Release(std::unique_ptr<Session> session) {
  if (!session->reusable) return;
  std::lock_guard lock(idleMu_);
  if (idle_.size() < options_.maxIdleSessions) idle_.push_back(std::move(session));
}

Result<Response> CurlHttpClient::Do(Request request) {
  const Context ctx = request.Ctx;
  if (ctx.Cancelled()) return Fail(ctx.Err());
  auto url = ParseUrl(request.URL);
  if (!url) return Fail(url.error());
  const std::string failurePrefix = fmt::format("{} \"{}\"", MethodTitle(request.Method), request.URL);

  auto session = Acquire();
  CURL* easy = session->easy;
  curl_easy_reset(easy);

  Transfer transfer;
  transfer.ctx = &ctx;
  if (!request.Repeatable) transfer.grace = options_.sentOnceGrace;
  transfer.easy = easy;
  transfer.body = request.Body.get();
  transfer.sink = request.ResponseSink.get();
  std::array<char, CURL_ERROR_SIZE> errorText{};
  SetTransferOptions(easy, request, options_, shared_->share, transfer, errorText.data());
  // Both lists must live until the transfer ends.
  const Slist connectTo = ConnectLocalNamesToLoopback(easy, url->Host);
  const Slist headers = SetMethodBodyAndHeaders(easy, request, transfer);

  const auto outcome = session->Perform(ctx, transfer);
  Release(std::move(session));
  if (!outcome) return Fail("{}: could not start the transfer", failurePrefix);

  // A request sent once that ended within its grace has its answer, which counts even after a cancellation.
  const bool answered = outcome->finished && outcome->result == CURLE_OK;
  if (outcome->cancelled || (ctx.Cancelled() && (request.Repeatable || !answered))) return Fail(ctx.Err());
  if (transfer.bodyError) return std::unexpected(Error::Wrap(failurePrefix, *transfer.bodyError));
  if (transfer.sinkError) return std::unexpected(Error::Wrap(failurePrefix, *transfer.sinkError));
  if (!outcome->finished) return Fail("{}: transfer failed", failurePrefix);
  if (outcome->result != CURLE_OK) {
    const char* detail = errorText[0] != '\0' ? errorText.data() : curl_easy_strerror(outcome->result);
    return Fail("{}: {}", failurePrefix, detail);
  }

  Response response;
  response.StatusCode = static_cast<int>(outcome->status);
  response.Header = std::move(transfer.responseHeaders);
  response.Body = std::make_shared<ioutils::MemoryStream>(std::move(transfer.responseBody));
  response.Method = request.Method;
  response.URL = request.URL;
  return response;
}

}  // namespace nolvo::net
