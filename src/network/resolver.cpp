#include "network/resolver.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>

#include "network/http_get.hpp"
#include "network/ip_echo_urls.hpp"
#include "network/ip_text.hpp"

namespace veloway::network {

namespace {

constexpr std::chrono::milliseconds kRequestLimit{4000};

Result<std::string> validate(const std::string& body) {
  if (auto ip = addressFromText(body)) return *ip;
  return fail(errInvalidPublicIP);
}

}  // namespace

// A libcurl share handle for connections, DNS answers and TLS sessions, so
// lookups keep connections alive between calls like any default client, with
// the locks libcurl needs to use it from several threads.
struct Resolver::Shared {
  Shared() {
    ensureCurlReady();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Shared*>(userp)->locks[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Shared*>(userp)->locks[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;
};

Resolver::Resolver(std::vector<std::string> endpoints)
    : endpoints_(std::move(endpoints)), shared_(std::make_shared<Shared>()) {}

Resolver NewResolver() { return Resolver({std::string(IPEchoURLs[0]), std::string(IPEchoURLs[1])}); }

Result<std::string> Resolver::GetPublicIP(const Context& ctx) const {
  if (endpoints_.empty()) return fail(errInvalidPublicIP);
  HttpGetOptions opts;
  opts.timeout = kRequestLimit;
  opts.reuseConnections = true;
  opts.http2 = true;
  opts.share = shared_->share;

  if (auto ok = checkRequestURL(endpoints_[0]); !ok) return fail(ok.error());
  auto first = httpGet(ctx, endpoints_[0], opts);
  if (first) {
    if (first->readError) return fail(*first->readError);
    return validate(first->body);
  }
  if (endpoints_.size() < 2) return fail(first.error());
  if (!checkRequestURL(endpoints_[1])) return fail(first.error());
  auto second = httpGet(ctx, endpoints_[1], opts);
  // Only a second HTTP answer counts; otherwise the first failure is the one
  // worth showing. Whatever of the body arrived is judged as it is.
  if (!second) return fail(first.error());
  return validate(second->body);
}

}  // namespace veloway::network
