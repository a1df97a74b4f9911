#include "network/http_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace veloway::network {

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool full = false;
  const std::function<bool(std::string_view)>* onBody = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* userp) {
  auto* sink = static_cast<Sink*>(userp);
  const size_t n = size * count;
  if (sink->onBody != nullptr) return (*sink->onBody)(std::string_view(data, n)) ? n : 0;
  const size_t take = std::min(n, sink->limit - sink->body.size());
  sink->body.append(data, take);
  // Once enough has arrived, a short count stops the transfer, so a huge or
  // endless body costs nothing more.
  if (take < n) sink->full = true;
  return take;
}

// The poll's wait: short enough to see the context's deadline pass on time.
int pollWaitMs(const Context& ctx) {
  constexpr std::int64_t cap = 200;
  if (!ctx.deadline()) return static_cast<int>(cap);
  const std::int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining()).count() + 1;
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, cap));
}

}  // namespace

void ensureCurlReady() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status checkRequestURL(const std::string& url) {
  ensureCurlReady();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  // Schemes libcurl cannot fetch are a sending failure, not a malformed
  // request, so they are let through here.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail("parse \"" + url + "\": " + curl_url_strerror(rc));
  return {};
}

Result<HttpAnswer> httpGet(const Context& ctx, const std::string& url, const HttpGetOptions& opts) {
  if (auto ok = checkRequestURL(url); !ok) return fail(ok.error());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("out of memory");
  CURL* e = easy.get();

  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.limit = opts.bodyLimit;
  if (opts.onBody) sink.onBody = &opts.onBody;

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, opts.redirectProtocols.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, "X25519:P-256");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (!opts.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, opts.proxy.c_str());
    // Every host goes through the given proxy, whatever no_proxy says.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  } else if (opts.direct) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy also disables the environment's
  }
  if (!opts.reuseConnections) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (opts.share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, opts.share);
  // The context's deadline is watched by the loop below, so that its passing
  // is reported as the context's error rather than as curl's own timeout.
  if (opts.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (opts.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  }

  curl_multi_add_handle(multi.get(), e);
  CURLcode result = CURLE_OK;
  {
    // Cancelling the context wakes the poll below at once.
    CURLM* m = multi.get();
    auto wake = ctx.onCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      if (ctx.done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      // curl shortens the wait to its own timers.
      curl_multi_poll(m, nullptr, 0, pollWaitMs(ctx), nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  HttpAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  const bool stoppedByUs = result == CURLE_WRITE_ERROR && sink.full;
  if (result == CURLE_OK || stoppedByUs) return answer;

  std::optional<Error> ctxErr = ctx.done() ? ctx.err() : std::nullopt;
  Error err = ctxErr ? ctxErr->wrap("get " + url)
                     : Error("get " + url + ": " + (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result)));
  if (answer.status == 0) return fail(err);
  answer.readError = err;
  return answer;
}

}  // namespace veloway::network
