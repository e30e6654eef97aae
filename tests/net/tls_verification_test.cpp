// Outgoing TLS must refuse a server whose certificate nothing vouches for.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <thread>

#include "net/http_client.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate for
// "127.0.0.1"; it takes one connection and tries the handshake.
class SelfSignedServer {
 public:
  // The certificate is finished and the acceptor is listening before the runner thread starts, so
  // port() can be called as soon as the constructor returns and a client that connects early waits
  // in the listen queue.
  SelfSignedServer() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from a minute ago until an hour from now, so the dates give a client no reason to
    // refuse; what is left is that nobody it trusts signed the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the signature below uses the certificate's own key, which makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    // The context takes its own references, so the two unique_ptrs may release theirs when the
    // constructor ends.
    SSL_CTX_use_certificate(context_.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(context_.native_handle(), key.get());

    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      stream_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), context_);
      stream_->async_handshake(asio::ssl::stream_base::server, [this](boost::system::error_code handshake) {
        handshake_failed_ = static_cast<bool>(handshake);
      });
    });
    // The accept is already pending here; without work, run_for would return at once.
    runner_ = std::thread([this] { io_.run_for(10s); });
  }
  // Stopping first ends run_for early, and the join keeps the handlers from touching members that
  // are being destroyed.
  ~SelfSignedServer() {
    io_.stop();
    runner_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  bool handshake_failed_ = false;
  std::thread runner_;
};

TEST(TlsVerification, ASelfSignedServerIsRefused) {
  qv::test::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  SelfSignedServer server;
  asio::io_context io;
  auto client = std::make_unique<qv::net::HttpClient>(io.get_executor(), qv::net::HttpClientOptions{});
  const qv::net::HttpRequest request{"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, ""};
  std::optional<qv::net::HttpError> failure;
  bool answered = false;
  // The completion handler stops io, so the run below ends with the answer instead of after ten
  // seconds.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto response = co_await client->send(request);
        if (response) {
          answered = true;
        } else {
          failure = response.error();
        }
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run_for(10s);
  // A stopped context must be restarted before it runs again; this second run lets handlers left
  // by the destroyed client finish.
  client.reset();
  io.restart();
  io.run_for(1s);
  EXPECT_FALSE(answered);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, qv::net::HttpErrorKind::tls) << failure->detail;
}

}  // namespace
