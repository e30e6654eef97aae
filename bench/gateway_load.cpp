// Load on the running program: qel-vask is started in isolated line mode against a
// fixed-answer upstream on 127.0.0.1, and keep-alive clients drive its gateway
// the way coding clients do. Each lane is measured with one client (latency
// percentiles) and with many (requests per second); a long traced lane shows how
// the cost of a request and the memory of the process move as a conversation
// grows; at the end the trace folder is checked against what was sent.
//
// The straight lane goes to the upstream directly: it shows what the upstream
// and the clients cost on their own, so that the other lanes show the gateway.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/allocator.hpp"

// Handed to posix_spawn, so the program under test inherits the environment of this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The request bodies and the fixed answers spell this model name out by hand in their raw strings,
// so a change here has to be made there too. The constant itself goes into the settings that
// prepare_root writes.
constexpr std::string_view kModel = "m1";
// Stored in the settings as the connection's key. It differs from the keys the clients send, and
// FixedUpstream checks neither.
constexpr std::string_view kConnectionKey = "sk-bench-upstream";
// Used twice, and both uses must agree: as the key under clientRoutes in the settings and as the
// path segment after /clients/ in the pass-through lane's target.
constexpr std::string_view kPassThroughClient = "opencode";
// A gateway that stops answering must not hang the run.
constexpr int kSocketTimeoutSeconds = 120;

// Clock is the steady clock, so a change of the wall time during a run cannot bend a latency.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Changes A to Z alone and does not look at the locale. Header names are stored in this form, and
// header values pass through it before they are compared with lower-case words.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---------------------------------------------------------------------------
// HTTP/1.1 over plain blocking sockets: just enough framing for both sides of a
// keep-alive connection (Content-Length and chunked bodies, 100-continue).

class Socket {
 public:
  // Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so a descriptor
  // has one owner and is closed once.
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      // The descriptor held so far is closed before the new one is taken over. The self-check
      // above is needed because this reset would otherwise close the very descriptor being moved.
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Turns off the delay that batches small writes, which would otherwise show up in the latencies,
// and bounds blocking sends and receives. When the time runs out, recv and send fail, and fill and
// send_all report that as a lost connection.
void tune(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Gives an invalid Socket when the socket cannot be made or connected, so callers test valid()
// rather than errno. The early return closes the half-made descriptor through the destructor.
Socket connect_loopback(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket();
  tune(socket.fd());
  return socket;
}

// A send may take just part of the data, so the loop drops what went out and goes on with the
// rest. MSG_NOSIGNAL turns a closed peer into a false return instead of a signal. After false,
// part of the data may already have been sent, so the connection is of no further use.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

struct MessageHead {
  std::string start_line;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  // Expects the name in lower case. A missing header and an empty one both give an empty string,
  // and callers read that as not stated.
  std::string header(std::string_view name) const {
    auto found = headers.find(std::string(name));
    return found == headers.end() ? std::string() : found->second;
  }
};

// Reads messages off one connection; bytes past the current message stay for the next.
class MessageReader {
 public:
  // Borrows the descriptor and does not close it. The buffer belongs to that one connection, so a
  // new connection needs a new reader; otherwise leftover bytes would be read as the start of the
  // next answer.
  explicit MessageReader(int fd) : fd_(fd) {}

  std::optional<MessageHead> read_head() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // The limit is tested before each read while the blank line has not been found. As fill adds
      // up to 64 KB at once, a buffer of exactly 64 KB may still grow to 128 KB before the search
      // gives up.
      if (buffer_.size() > 64 * 1024 || !fill()) return std::nullopt;
    }
    MessageHead head;
    std::string_view text(buffer_.data(), end);
    std::size_t line_end = text.find("\r\n");
    head.start_line = std::string(text.substr(0, line_end));
    // Each round drops the line just handled with its CRLF and takes the next. The text stops
    // before the blank line, so the last header has no CRLF: find gives npos, substr takes the
    // remainder, and the loop ends after it. A line without a colon is skipped, and the same loop
    // condition still ends the walk.
    while (line_end != std::string_view::npos) {
      text.remove_prefix(line_end + 2);
      line_end = text.find("\r\n");
      std::string_view line = text.substr(0, line_end);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      head.headers[lower_ascii(line.substr(0, colon))] = std::string(value);
    }
    // Removes the head with its four closing bytes. What came in behind it, often the start of the
    // body, stays in the buffer for read_body.
    buffer_.erase(0, end + 4);
    return head;
  }

  // Waits until a byte past the head has arrived; false when the connection ended first.
  bool await_body_byte() { return !buffer_.empty() || fill(); }

  // The body that follows `head`; `until_close` reads to the end of the connection
  // when the message states no length (an answer only).
  std::optional<std::string> read_body(const MessageHead& head, bool until_close) {
    // Decides the framing in a fixed order: chunked first, then Content-Length, then, for answers,
    // the end of the connection. A request that states neither has an empty body. An empty
    // optional means the connection ended before the stated length was reached.
    std::string body;
    if (lower_ascii(head.header("transfer-encoding")).find("chunked") != std::string::npos) {
      while (true) {
        auto line = read_line();
        if (!line) return std::nullopt;
        // The size is hexadecimal, and the conversion stops at the first character that is not a
        // hex digit, so an extension after a semicolon is ignored: "1a;x=1" gives 26.
        std::size_t size = std::strtoull(line->c_str(), nullptr, 16);
        if (size == 0) {
          while (true) {  // trailers up to the empty line
            auto trailer = read_line();
            if (!trailer) return std::nullopt;
            if (trailer->empty()) return body;
          }
        }
        // A chunk's data is followed by CRLF, so both are read together and the two bytes are cut
        // off again. For a chunk of 5, read_exact appends 7 bytes and the resize leaves the 5 of
        // the data after those of earlier chunks.
        if (!read_exact(size + 2, body)) return std::nullopt;
        body.resize(body.size() - 2);
      }
    }
    std::string length = head.header("content-length");
    if (!length.empty()) {
      // Takes exactly the stated bytes, so the start of a following message stays in the buffer. A
      // length of 0 succeeds at once without touching the socket.
      if (!read_exact(std::strtoull(length.c_str(), nullptr, 10), body)) return std::nullopt;
      return body;
    }
    if (until_close) {
      while (fill()) {
      }
      // With no length stated, whatever arrived until the connection ended is the body. The clear
      // gives the moved-from buffer a known state.
      body = std::move(buffer_);
      buffer_.clear();
    }
    return body;
  }

 private:
  // Makes one successful read and appends it to the buffer. It returns false when the peer has
  // closed, on an error and after the socket timeout; callers do not tell these apart. A signal
  // during the wait just repeats the read.
  bool fill() {
    char chunk[64 * 1024];
    while (true) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  // Returns the line without its CRLF and removes both from the buffer. The search runs again
  // after each fill, so a CRLF split over two reads is found as well.
  std::optional<std::string> read_line() {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

  // Appends to the output rather than replacing it, which is what lets read_body gather chunks in
  // one string. Nothing is taken from the buffer until the full size has arrived, so on failure
  // the output is unchanged.
  bool read_exact(std::size_t size, std::string& out) {
    while (buffer_.size() < size) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, size);
    buffer_.erase(0, size);
    return true;
  }

  int fd_;
  std::string buffer_;
};

// ---------------------------------------------------------------------------
// The upstream: one thread per keep-alive connection, a fixed answer per protocol.

std::string http_answer(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Accepts on its own thread and gives each connection a serving thread, so that one slow client
// does not hold up another. The constructor returns with the port listening; the destructor ends
// and joins the threads. The set of open descriptors exists so that the destructor can wake
// threads that are blocked in a read.
class FixedUpstream {
 public:
  FixedUpstream() {
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No port is set in the address, so bind picks a free one and getsockname writes the chosen
    // number back into the same structure.
    socklen_t length = sizeof address;
    if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.fd(), 512) != 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("upstream listen");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens. The answer strings are member initialisers and so
    // already exist when the first connection is served.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FixedUpstream() {
    // The order matters. Shutting down the listening socket wakes the blocked accept4, and joining
    // the acceptor first means that no further thread can be added while the list is taken. Only
    // then are the open connections shut down, which makes their reads return.
    stopping_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out so that the joins happen without the lock. Each serving thread
      // takes mutex_ to remove its descriptor before it ends, so joining under the lock would wait
      // forever.
      threads = std::move(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  std::uint16_t port() const { return port_; }
  std::uint64_t served() const { return served_; }
  std::uint64_t connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left before it was accepted is no reason to stop.
        // Another error ends the loop, and that includes the one caused by the shutdown in the
        // destructor.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      tune(fd);
      ++connections_;
      std::lock_guard guard(mutex_);
      // Entered before the thread starts, so that the removal at the end of serve cannot come
      // before the entry. From here on the serving thread closes the descriptor.
      open_fds_.insert(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Answers the requests of one connection in turn until the client closes, a read or send fails,
  // or the client asks for the connection to be closed.
  void serve(int fd) {
    MessageReader reader(fd);
    while (true) {
      auto head = reader.read_head();
      if (!head) break;
      // A client that sends this header may hold its body back until it sees the interim answer,
      // so it has to go out before the body is read.
      if (lower_ascii(head->header("expect")) == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      auto body = reader.read_body(*head, false);
      if (!body) break;
      // Cuts the path out of the request line in three steps. "POST /v1/messages?beta=1 HTTP/1.1"
      // loses the method, then everything from the next space, then the query, which leaves
      // "/v1/messages".
      std::string_view target(head->start_line);
      target = target.substr(target.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      target = target.substr(0, target.find('?'));
      // Just the end of the path counts, so the base path in front of it is free. A path with
      // another ending, such as one for embeddings, gets the empty list.
      const std::string& answer = target.ends_with("/chat/completions") ? chat_answer_
                                  : target.ends_with("/messages")       ? messages_answer_
                                  : target.ends_with("/responses")      ? responses_answer_
                                                                        : other_answer_;
      ++served_;
      // The flag is found by its exact text, without a space after the colon, and the body is not
      // parsed. That keeps the upstream's own cost low, but it ties the test to compactly written
      // JSON: with a space there, the request would get the unstreamed answer.
      if (target.ends_with("/chat/completions") && body->find(R"("stream":true)") != std::string::npos) {
        // The first event leaves with the head and the rest a moment later, as a
        // model's first token does: what a client waits for is the first event.
        if (!send_all(fd, chat_stream_head_) || !send_all(fd, chat_stream_rest_)) break;
      } else if (!send_all(fd, answer)) {
        break;
      }
      if (lower_ascii(head->header("connection")) == "close") break;
    }
    // The removal and the close happen under one lock. Were the close to come first, the system
    // could give the same number to a new connection, and this thread would then remove that
    // connection's entry.
    std::lock_guard guard(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
  }

  // The usage figures are constants, whatever the size of the request, so the gateway gets the
  // same numbers to work with for each call of a lane.
  const std::string chat_answer_ = http_answer(
      R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"m1",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":25000,"completion_tokens":5,"total_tokens":25005}})");
  const std::string messages_answer_ = http_answer(
      R"({"id":"msg_bench","type":"message","role":"assistant","model":"m1",)"
      R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":25000,"output_tokens":5}})");
  const std::string responses_answer_ = http_answer(
      R"({"id":"resp_bench","object":"response","status":"completed","model":"m1",)"
      R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}],)"
      R"("usage":{"input_tokens":25000,"output_tokens":5,"total_tokens":25005}})");
  // A valid but empty answer for paths that belong to none of the three protocols.
  const std::string other_answer_ = http_answer(R"({"object":"list","data":[]})");
  // Frames data as one HTTP chunk: the size in hex, CRLF, the data, CRLF. The closing event "data:
  // [DONE]" with its two line feeds is 14 bytes long and so gets the size "e".
  static std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  }
  // Response head and first event are joined in one string, so one send carries both and the
  // client's first-byte time is not split by a second write.
  const std::string chat_stream_head_ =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunk(R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"m1",)"
            R"("choices":[{"index":0,"delta":{"role":"assistant","content":"ok"},"finish_reason":null}]})"
            "\n\n");
  // The finish reason, the usage, the end marker and the zero-size chunk that ends the body.
  // Without that last chunk a client would go on waiting on the kept connection.
  const std::string chat_stream_rest_ =
      chunk(R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"m1",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":25000,"completion_tokens":5,"total_tokens":25005}})"
            "\n\n") +
      chunk("data: [DONE]\n\n") + "0\r\n\r\n";

  Socket listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Atomic, as are the two counters after it, because the main thread uses them while the
  // accepting and serving threads run.
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> served_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::mutex mutex_;
  std::set<int> open_fds_;            // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
};

// ---------------------------------------------------------------------------
// One keep-alive client connection.

struct Reply {
  // A caller tells a lost connection from an HTTP error by this value: with 0 the reason is in
  // error, otherwise the server's own text is in body. describe_failure relies on that.
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string error;
  double first_byte_ms = 0;  // from sending to the first byte of the answer's body
  bool ok() const { return status >= 200 && status <= 299; }
};

// Holds one connection and the reader that goes with it, and the two are made and dropped
// together. Nothing here is locked; run_phase gives each of its threads a client of its own.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  // The headers must be empty or end in CRLF, since the blank line that closes the head is added
  // directly behind them. Head and body are joined into one string so that they leave in one
  // send_all call.
  Reply post(std::string_view target, std::string_view headers, std::string_view body) {
    std::string request = "POST ";
    request.reserve(body.size() + headers.size() + 256);
    request += target;
    request += " HTTP/1.1\r\nHost: 127.0.0.1:";
    request += std::to_string(port_);
    request += "\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(body.size());
    request += "\r\n";
    request += headers;
    request += "\r\n";
    request += body;
    // A kept connection the server closed meanwhile fails before any answer; one fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Remembers whether the connection was already in use. If so and no answer came, exchange
      // has dropped the socket, so the second round connects afresh. A failure on a fresh
      // connection is returned at once, because a repeat would hide a server that is really down.
      const bool reused = socket_.valid();
      if (!reused) {
        socket_ = connect_loopback(port_);
        if (!socket_.valid()) return Reply{0, {}, "connect failed"};
        // Builds a new reader in place of the old one, so that bytes left over from the previous
        // connection cannot leak into this one.
        reader_.emplace(socket_.fd());
        ++connects_;
      }
      Reply reply = exchange(request);
      if (reply.status != 0 || !reused) return reply;
    }
    return Reply{0, {}, "connection lost"};
  }

  std::uint64_t connects() const { return connects_; }

 private:
  Reply exchange(const std::string& request) {
    // The clock starts before the request is sent, so the first-byte time includes the upload of
    // the body, and for a large body that is part of what the client waits for.
    const auto sent = Clock::now();
    auto lost = [this](std::string why) {
      socket_.reset();
      reader_.reset();
      return Reply{0, {}, std::move(why)};
    };
    if (!send_all(socket_.fd(), request)) return lost("send failed");
    // Interim answers with status 100 have no body, so the next head follows directly and the loop
    // below just reads on to the final one.
    auto head = reader_->read_head();
    while (head && head->start_line.find(" 100 ") != std::string::npos) head = reader_->read_head();
    if (!head) return lost("no answer head");
    Reply reply;
    std::string_view status(head->start_line);
    // From "HTTP/1.1 200 OK" the part behind the first space is kept, and its first three
    // characters give 200. Text that is not a number gives 0, which counts as no answer.
    status = status.substr(status.find(' ') + 1);
    reply.status = std::atoi(std::string(status.substr(0, 3)).c_str());
    const bool closes = lower_ascii(head->header("connection")) == "close";
    // Splits the wait in two: this returns with the first byte of the body, so the time is taken
    // before the remainder is read. Its result is not needed, as read_body reports a connection
    // that ended.
    reader_->await_body_byte();
    reply.first_byte_ms = ms_since(sent);
    auto body = reader_->read_body(*head, true);
    if (!body) {
      socket_.reset();
      reader_.reset();
      reply.error = "answer body cut";
      return reply;
    }
    reply.body = std::move(*body);
    // An answer without a length or chunks was read up to the end of the connection, so the socket
    // is spent, just as when the server announced that it would close. Dropping it here lets the
    // next post connect directly instead of losing its first attempt.
    if (closes || (head->header("content-length").empty() && head->header("transfer-encoding").empty())) {
      socket_.reset();
      reader_.reset();
    }
    return reply;
  }

  std::uint16_t port_;
  Socket socket_;
  std::optional<MessageReader> reader_;
  std::uint64_t connects_ = 0;
};

// ---------------------------------------------------------------------------
// The program under test, in line mode.

class LineModeProgram {
 public:
  // Starts the program with pipes on its standard input and output. Both pipes are close-on-exec,
  // so the child has just the copies made on 0, 1 and 2. If it also held the writing end of its
  // own input, closing ours in finish would not give it an end of input.
  LineModeProgram(const fs::path& program, const fs::path& root, const fs::path& err_file) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    // Its error output goes to a file: a pipe nobody drains would stop it once full.
    int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> args{program.string(), "--vorna-root", root.string(), "--rpc"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    // The list ends with a null pointer, as posix_spawn requires.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    // posix_spawn returns the error number itself, so the message is made from rc. By now the
    // child's ends of the pipes are closed here; an open copy of the output's writing end would
    // hide the program's exit from read_line.
    if (rc != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
      std::exit(1);
    }
    pid_ = pid;
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
  }

  ~LineModeProgram() {
    // Covers the paths that leave without a completed finish. After a normal end pid_ is -1, so a
    // number the system may have given to another process is not killed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_fd_ >= 0) ::close(in_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  int pid() const { return pid_; }

  void send_line(const std::string& line) {
    std::string text = line + "\n";
    // Reports no failure. If the program is gone, the write ends quietly and answer_for then finds
    // no answer.
    send_all_pipe(text);
  }

  // The answer line that carries `request_id`; other lines are skipped.
  std::optional<json::value> answer_for(std::int64_t request_id, std::chrono::milliseconds timeout) {
    // One deadline for the whole search: skipped lines use up the same time, so a talkative
    // program cannot stretch the wait.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      auto parsed = qv::core::parse_json(*line);
      if (!parsed) continue;
      const json::value* id = qv::core::member(*parsed, "requestId");
      // The type is checked first because get_int64 may be called just on a value that holds one.
      // A line without requestId, or with another number, is passed over and lost, so questions
      // have to be asked one at a time.
      if (id && id->is_int64() && id->get_int64() == request_id) return std::move(*parsed);
    }
  }

  // Ends line mode the ordinary way (end of input) and waits for the exit; the exit
  // code, or -1 when it had to be killed after `timeout`.
  int finish(std::chrono::milliseconds timeout) {
    // Closing our end is the signal to stop. The descriptor is set to -1 so that neither the
    // destructor nor a second call closes it again.
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      // Output is drained while waiting, because a program that is still writing would block on a
      // full pipe and not reach its exit.
      while (read_line(Clock::now() + 10ms)) {
      }
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The process has been collected, so its number is forgotten before anything else can use
        // it. An end by signal is shown the way shells do it: signal 9 gives 137.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // pid_ stays set here, and the kill itself happens in the destructor.
    return -1;
  }

 private:
  // Writes to a pipe rather than a socket, so MSG_NOSIGNAL is not available. main ignores SIGPIPE,
  // and thanks to that a program that has ended makes write fail here instead of ending the
  // benchmark.
  void send_all_pipe(std::string_view text) {
    while (!text.empty() && in_fd_ >= 0) {
      ssize_t n = ::write(in_fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A complete line that is already buffered is returned without looking at the clock, so a past
  // deadline does not lose it. Otherwise poll waits for the time that is left, and a read may
  // bring several lines or part of one; the surplus stays in pending_.
  std::optional<std::string> read_line(Clock::time_point deadline) {
    while (true) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      // Whole milliseconds, rounded down: with less than one left the wait is over. This also
      // keeps a negative number away from poll, which would take it as no time limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out_fd_ < 0) return std::nullopt;
      pollfd fd{out_fd_, POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_fd_);
        // At the end of the output the descriptor is marked as gone. Later calls still hand out
        // complete buffered lines and then return at the test above instead of polling a closed
        // descriptor.
        out_fd_ = -1;
        return std::nullopt;
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// Reads one figure, in kB, from the process's status file. The colon must follow the key directly,
// so a longer name that merely starts with it does not match. strtol skips the blanks in front and
// stops before the unit. The result is 0 when the line is missing or the process is gone.
long status_kb(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Starts the program's peak resident size (VmHWM) over from its present size.
void reset_peak(int pid) {
  // Called before the lanes and before each series, so that a VmHWM read afterwards belongs to
  // that stretch and not to an earlier, heavier one.
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// The same figure as text with its unit left on, for the start line; the tables use status_kb,
// which can be computed with.
std::string vm_rss(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      std::string_view value(line);
      value.remove_prefix(6);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return std::string(value);
    }
  }
  return "unknown";
}

// The program's CPU time so far (user and system, all threads), in milliseconds:
// unlike requests per second it does not depend on how busy the rest of the
// machine is.
double cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the fields are counted from the last one. Skipping it and the space behind it puts the
  // stream at the state field.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // After the command name: state is field 3, utime field 14, stime field 15.
  for (int at = 3; at <= 15 && fields >> field; ++at) {
    if (at == 14) user = std::stoull(field);
    if (at == 15) system = std::stoull(field);
  }
  // The kernel counts in clock ticks. With 100 ticks a second, 200 user and 50 system ticks give
  // 2500 ms. One tick is then 10 ms, so a difference over a few requests is coarse.
  return 1000.0 * static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------
// Lanes.

struct Options {
  // The default path comes from a macro set by the build; --program replaces it.
  fs::path program = QV_PROGRAM_PATH;
  std::size_t requests = 200;  // per phase of a lane
  std::size_t clients = 16;
  std::size_t body_bytes = 100 * 1024;
  // Sent before each lane by one client and left out of the table, though traced ones still count
  // towards the records expected at the end.
  std::size_t warmup = 10;
  std::size_t long_requests = 10000;
  std::size_t fresh_requests = 10000;
  // "conversation": 91 messages with tool calls, as a long coding session sends;
  // "system": one large system message and one short question.
  std::string shape = "conversation";
  // The same twelve names as in known_lanes. A new lane has to be added to both lists as well as
  // to make_lanes, or it is refused on the command line or silently left out of a default run.
  std::set<std::string> lanes{"straight",      "chat",           "chat-nokey",      "messages",
                              "messages-nokey", "responses",     "responses-nokey", "passthrough",
                              "straight-stream", "chat-stream",  "fresh",           "long"};
  bool keep_root = false;
  // Also reads the memory at rest a minute on, once the program has let go of
  // what it keeps for a conversation's next turn.
  bool minute_rest = false;
  // The trace folder's size limit in MB; 0 keeps the program's default.
  std::size_t trace_limit_mb = 0;
};

// The names that --lanes accepts. Ten of them are built by make_lanes; "fresh" and "long" have no
// Lane of their own and are run by main with the request forms of "chat-nokey" and "chat".
const std::set<std::string>& known_lanes() {
  static const std::set<std::string> known{"straight",       "chat",        "chat-nokey",      "messages",
                                           "messages-nokey", "responses",   "responses-nokey", "passthrough",
                                           "straight-stream", "chat-stream", "fresh",           "long"};
  return known;
}

struct Lane {
  std::string name;
  std::string description;
  // Chooses between the gateway's port and the upstream's, and also whether the lane gets a figure
  // in the column of added time.
  bool to_gateway = true;
  // States that the gateway is expected to write a record for each answered request. main adds
  // such lanes to the totals that check_traces compares, so a wrong value here fails the trace
  // check.
  bool traced = false;
  bool stream = false;  // the first byte of the answer is what the lane reports
  std::string target;
  // Request headers (each ending in CRLF) for the conversation named `session`.
  std::function<std::string(const std::string& session)> headers;
  // The body of request `n`.
  std::function<std::string(std::uint64_t n)> body;
};

// Prose of `size` bytes, opened by `tag` so that no two items of a conversation
// are the same text; JSON-safe as it is.
std::string filler(std::size_t size, std::string_view tag = {}) {
  static constexpr std::string_view kWords =
      "The gateway reads the request, converts it and records the exchange with its usage and cost. ";
  // The text is repeated past the size and then cut to it, so the result has exactly that many
  // bytes. The tag counts towards them: size 10 with "system: " gives "system: Th".
  std::string out(tag);
  out.reserve(size);
  while (out.size() < size) out += kWords;
  out.resize(size);
  return out;
}

std::string item_tag(std::size_t turn, std::string_view what) {
  return "turn " + std::to_string(turn) + " " + std::string(what) + ": ";
}

// The three client protocols' bodies of one conversation: the history is the same
// for every request, the last message names the request.
struct ConversationBodies {
  // The heads begin with a comma because make_lanes writes the opening brace, the model and the
  // flags in front of them. A body is that opening, the head, the request number and the tail.
  std::string chat_head;  // up to the last message's text
  std::string chat_tail;
  std::string messages_head;
  std::string messages_tail;
  std::string responses_head;
  std::string responses_tail;
};

ConversationBodies conversation_bodies(const Options& options) {
  ConversationBodies out;
  // Keeps 12000 bytes for keys, ids and tool calls and shares out the remainder. The default of
  // 102400 bytes leaves 90400. Chat and Responses hold 61 long texts, which are one system text,
  // 30 questions and 30 tool results, so each gets 90400 / 61 = 1481 bytes. Sizes up to 20000 use
  // half, so that the subtraction cannot go below zero.
  const std::size_t budget = options.body_bytes > 20000 ? options.body_bytes - 12000 : options.body_bytes / 2;
  if (options.shape == "system") {
    // About 300 bytes are left for the JSON around the text, so 102400 bytes asked for give a text
    // of 102100. Up to 400 bytes nothing is subtracted, which keeps the unsigned result from
    // wrapping.
    const std::string pad = filler(options.body_bytes > 400 ? options.body_bytes - 300 : options.body_bytes);
    out.chat_head = R"(,"messages":[{"role":"system","content":")" + pad + R"("},{"role":"user","content":"request )";
    out.chat_tail = R"("}]})";
    out.messages_head = R"(,"system":")" + pad + R"(","messages":[{"role":"user","content":"request )";
    out.messages_tail = R"("}]})";
    out.responses_head = R"(,"instructions":")" + pad +
                         R"(","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"request )";
    out.responses_tail = R"("}]}]})";
    return out;
  }
  auto call_arguments = [](std::size_t turn) {
    // Chat and Responses carry the arguments as a string that holds JSON, so the inner quotes need
    // a backslash in the body, and the raw string keeps it. Messages has a real object in this
    // place and writes its path without this helper.
    return R"({\"path\":\"src/module_)" + std::to_string(turn) + R"(.cpp\"})";
  };
  {
    // Chat: the system message, then 30 turns of a question, a tool call and its result.
    const std::size_t item = budget / 61;
    std::string text = R"(,"messages":[{"role":"system","content":")" + filler(item, "system: ") + R"("})";
    for (std::size_t turn = 0; turn < 30; ++turn) {
      const std::string id = "call_" + std::to_string(turn);
      text += R"(,{"role":"user","content":")" + filler(item, item_tag(turn, "question")) + R"("})";
      text += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
              R"(","type":"function","function":{"name":"read_file","arguments":")" + call_arguments(turn) + R"("}}]})";
      // The result of the last turn is left out here because it is written after the loop, where
      // its text stays open for the request number.
      if (turn + 1 < 30) {
        text += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":")" + filler(item, item_tag(turn, "file")) +
                R"("})";
      }
    }
    // Ends in the middle of the last tool result. The number that is added later is the sole
    // difference between two requests, so the whole history in front of it stays the same from one
    // to the next.
    text += R"(,{"role":"tool","tool_call_id":"call_29","content":")" + filler(item, item_tag(29, "file")) + " request ";
    out.chat_head = std::move(text);
    out.chat_tail = R"("}]})";
  }
  {
    // Messages: 45 turns of a question (with the last tool result) and a tool use,
    // then the last result and question.
    const std::size_t item = budget / 90;
    std::string text = R"(,"system":")" + filler(item, "system: ") + R"(","messages":[)";
    for (std::size_t turn = 0; turn < 45; ++turn) {
      if (turn > 0) text += ',';
      // A tool result belongs in the user message that follows the tool use, so from the second
      // turn on the message opens with the result of the turn before and the question comes after
      // it. This keeps user and assistant messages alternating.
      text += R"({"role":"user","content":[)";
      if (turn > 0) {
        text += R"({"type":"tool_result","tool_use_id":"toolu_)" + std::to_string(turn - 1) + R"(","content":")" +
                filler(item, item_tag(turn - 1, "file")) + R"("},)";
      }
      text += R"({"type":"text","text":")" + filler(item, item_tag(turn, "question")) + R"("}]})";
      text += R"(,{"role":"assistant","content":[{"type":"text","text":"Reading it."},{"type":"tool_use","id":"toolu_)" +
              std::to_string(turn) + R"(","name":"read_file","input":{"path":"src/module_)" + std::to_string(turn) +
              R"(.cpp"}}]})";
    }
    // Answers the tool use of turn 44, the last of the loop, and leaves the question open for the
    // request number.
    text += R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_44","content":")" +
            filler(item, item_tag(44, "file")) + R"("},{"type":"text","text":"request )";
    out.messages_head = std::move(text);
    out.messages_tail = R"("}]}]})";
  }
  {
    // Responses: 30 turns of a question, a function call and its output, then a question.
    const std::size_t item = budget / 61;
    std::string text = R"(,"instructions":")" + filler(item, "system: ") + R"(","input":[)";
    for (std::size_t turn = 0; turn < 30; ++turn) {
      if (turn > 0) text += ',';
      const std::string id = "call_" + std::to_string(turn);
      text += R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" +
              filler(item, item_tag(turn, "question")) + R"("}]})";
      text += R"(,{"type":"function_call","call_id":")" + id + R"(","name":"read_file","arguments":")" +
              call_arguments(turn) + R"("})";
      // In this form calls and outputs are items of their own beside the messages, tied together
      // by the call id.
      text += R"(,{"type":"function_call_output","call_id":")" + id + R"(","output":")" +
              filler(item, item_tag(turn, "file")) + R"("})";
    }
    text += R"(,{"type":"message","role":"user","content":[{"type":"input_text","text":"request )";
    out.responses_head = std::move(text);
    out.responses_tail = R"("}]}]})";
  }
  return out;
}

std::vector<Lane> make_lanes(const Options& options) {
  // One constant copy that the body functions share. They hold it by pointer, so copying a Lane
  // does not copy these large texts, and client threads can read it at the same time without a
  // lock.
  const auto bodies = std::make_shared<const ConversationBodies>(conversation_bodies(options));
  auto chat_body = [bodies](bool stream) {
    return [bodies, stream](std::uint64_t n) {
      // The flag is written without a space after the colon on purpose: in the lanes that go
      // straight to the upstream, FixedUpstream searches for just this text.
      return std::string(R"({"model":"m1","stream":)") + (stream ? "true" : "false") + bodies->chat_head +
             std::to_string(n) + bodies->chat_tail;
    };
  };
  auto messages_body = [bodies](std::uint64_t n) {
    return R"({"model":"m1","max_tokens":256,"stream":false)" + bodies->messages_head + std::to_string(n) +
           bodies->messages_tail;
  };
  auto responses_body = [bodies](std::uint64_t n) {
    return R"({"model":"m1","stream":false)" + bodies->responses_head + std::to_string(n) + bodies->responses_tail;
  };
  // Sized like the "system" shape, so the pass-through lane sends about as many bytes as the
  // others whichever shape was chosen.
  const std::string pad = filler(options.body_bytes > 400 ? options.body_bytes - 300 : options.body_bytes);
  auto other_body = [pad](std::uint64_t n) {
    return R"({"model":"m1","input":")" + pad + " " + std::to_string(n) + R"("})";
  };
  // The session goes in a header, not in the body. run_phase passes a different name for each
  // client and phase, so in the keyed lanes each client has a conversation of its own.
  auto chat_headers = [](const std::string& session) {
    return "Authorization: Bearer sk-local-client\r\nsession_id: " + session + "\r\n";
  };
  auto messages_headers = [](const std::string& session) {
    return "x-api-key: sk-local-client\r\nanthropic-version: 2023-06-01\r\nx-claude-code-session-id: " + session +
           "\r\n";
  };
  // A client that names no session: each request is a session of its own.
  auto bearer_only = [](const std::string&) { return std::string("Authorization: Bearer sk-local-client\r\n"); };
  auto api_key_only = [](const std::string&) {
    return std::string("x-api-key: sk-local-client\r\nanthropic-version: 2023-06-01\r\n");
  };
  const std::string chat = "/v1/chat/completions";
  // The entries are filled by position: name, description, through the gateway, traced, streamed,
  // target, headers, body. Three bools stand side by side, so swapped ones still compile.
  std::vector<Lane> lanes;
  lanes.push_back({"straight", "upstream directly", false, false, false, chat, chat_headers, chat_body(false)});
  lanes.push_back({"chat", "Chat -> Chat, session key", true, true, false, chat, chat_headers, chat_body(false)});
  lanes.push_back({"chat-nokey", "Chat -> Chat, no session key", true, true, false, chat, bearer_only, chat_body(false)});
  lanes.push_back(
      {"messages", "Messages -> Chat, session key", true, true, false, "/v1/messages", messages_headers, messages_body});
  lanes.push_back({"messages-nokey", "Messages -> Chat, no session key", true, true, false, "/v1/messages",
                   api_key_only, messages_body});
  lanes.push_back({"responses", "Responses -> Chat, session key", true, true, false, "/v1/responses", chat_headers,
                   responses_body});
  lanes.push_back({"responses-nokey", "Responses -> Chat, no session key", true, true, false, "/v1/responses",
                   bearer_only, responses_body});
  lanes.push_back({"passthrough", "pass-through, not traced", true, false, false,
                   "/clients/" + std::string(kPassThroughClient) + "/v1/embeddings", chat_headers, other_body});
  lanes.push_back(
      {"straight-stream", "streamed, upstream directly", false, false, true, chat, chat_headers, chat_body(true)});
  lanes.push_back(
      {"chat-stream", "streamed Chat -> Chat, session key", true, true, true, chat, chat_headers, chat_body(true)});
  return lanes;
}

const Lane& lane_named(const std::vector<Lane>& lanes, std::string_view name) {
  // The result is used without a check, so the name must be in the list. The callers pass "chat"
  // and "chat-nokey", which make_lanes adds whatever lanes were chosen.
  return *std::find_if(lanes.begin(), lanes.end(), [&](const Lane& lane) { return lane.name == name; });
}

struct PhaseResult {
  // With one client the values stand in the order of sending, and series depends on that for its
  // rows. With several clients they are grouped by thread, in the order in which the threads
  // finished.
  std::vector<double> latencies_ms;
  std::vector<double> first_byte_ms;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t connects = 0;
  double seconds = 0;
  std::string first_failure;
};

std::string describe_failure(const Reply& reply) {
  std::string text = reply.status == 0 ? reply.error : "HTTP " + std::to_string(reply.status) + ": " + reply.body;
  // The server's text may be a long page, so the report keeps the first 400 bytes.
  if (text.size() > 400) text = text.substr(0, 400) + "...";
  return text;
}

// `total` requests spread over `clients` connections, each its own conversation.
PhaseResult run_phase(const Lane& lane, std::uint16_t port, std::size_t clients, std::size_t total,
                      const std::string& session_prefix, std::atomic<std::uint64_t>& sequence,
                      const std::function<void(std::size_t done, double latency_ms)>& progress = {}) {
  // Each thread gathers its figures in a result of its own and merges them once under the mutex at
  // its end, so the threads do not wait for each other while requests are being timed.
  PhaseResult result;
  std::mutex mutex;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    // The remainder is spread over the first clients. 200 requests for 16 clients are 12 each with
    // 8 left over, so eight clients send 13 and eight send 12, which is 200 again.
    const std::size_t share = total / clients + (c < total % clients ? 1 : 0);
    threads.emplace_back([&, c, share] {
      Client client(port);
      // Built once per thread, so the requests of one client carry the same session name.
      const std::string headers = lane.headers(session_prefix + "-" + std::to_string(c));
      PhaseResult mine;
      mine.latencies_ms.reserve(share);
      mine.first_byte_ms.reserve(share);
      for (std::size_t i = 0; i < share; ++i) {
        // The number comes from a counter shared by the whole run, so no two requests sent here
        // have the same last text. The body is built before the clock starts and does not count as
        // latency.
        const std::string body = lane.body(sequence++);
        const auto sent = Clock::now();
        Reply reply = client.post(lane.target, headers, body);
        const double latency = ms_since(sent);
        // Failed requests are timed as well. The number of latencies is therefore the number of
        // requests sent, and the requests per second and the failure message are based on it.
        mine.latencies_ms.push_back(latency);
        mine.first_byte_ms.push_back(reply.first_byte_ms);
        if (reply.ok()) {
          ++mine.ok;
        } else {
          ++mine.failed;
          if (mine.first_failure.empty()) mine.first_failure = describe_failure(reply);
        }
        // Runs on the client's thread, after the time was taken, so slow printing does not enter
        // the latency. With more than one client a callback would need its own lock; series uses
        // it with one.
        if (progress) progress(i + 1, latency);
      }
      mine.connects = client.connects();
      std::lock_guard guard(mutex);
      result.latencies_ms.insert(result.latencies_ms.end(), mine.latencies_ms.begin(), mine.latencies_ms.end());
      result.first_byte_ms.insert(result.first_byte_ms.end(), mine.first_byte_ms.begin(), mine.first_byte_ms.end());
      result.ok += mine.ok;
      result.failed += mine.failed;
      result.connects += mine.connects;
      if (result.first_failure.empty()) result.first_failure = mine.first_failure;
    });
  }
  // The threads refer to the locals of this function, so they have to be joined before it returns.
  // The time of the phase is taken after the last one, and so includes making the connections.
  for (auto& thread : threads) thread.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// Takes the values by copy because it sorts them, while the callers still need the order of
// sending.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank is rounded up, and a little less than 1 is added so that rounding errors do not lift
  // an exact rank to the next. For 200 values p99 is 198 and stays the 198th. p99.9 is 199.8 and
  // becomes the 200th, so at the default count it is the slowest request.
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double mean(const std::vector<double>& values, std::size_t from, std::size_t to) {
  // The range runs from the first index up to but not including the second. The end is cut to what
  // exists, and an empty range gives 0 rather than a division by zero.
  to = std::min(to, values.size());
  if (from >= to) return 0;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

// Returns a string so that several can stand in one printf call; each temporary lives until that
// call is complete, which keeps the c_str() pointers valid.
std::string fixed(double value, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// ---------------------------------------------------------------------------
// The data folder: created by a first line-mode run, then given the connection.

bool prepare_root(const Options& options, const fs::path& root, const fs::path& err_file, std::uint16_t upstream) {
  {
    // The first run is there to have the program write its own settings file. It is ended properly
    // before that file is read, and the block around it makes sure the process is gone before the
    // edit.
    LineModeProgram first(options.program, root, err_file);
    first.send_line(R"({"requestId":1,"method":"getState","args":[]})");
    auto answer = first.answer_for(1, 60s);
    if (!answer || !qv::core::is_true(qv::core::member(*answer, "ok"))) {
      std::fprintf(stderr, "the first line-mode run did not answer getState\n");
      return false;
    }
    if (int code = first.finish(60s); code != 0) {
      std::fprintf(stderr, "the first line-mode run ended with %d\n", code);
      return false;
    }
  }
  std::ifstream in(root / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  // The written settings are parsed and changed in place, so values not named below keep what the
  // program chose for itself.
  auto settings = qv::core::parse_json(text.str());
  if (!settings || !settings->is_object()) {
    std::fprintf(stderr, "settings.json is not a JSON object\n");
    return false;
  }
  json::object& object = settings->get_object();
  // The port was picked by the system when FixedUpstream started, so the upstream must exist
  // before the settings can be written.
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream) + "/v1";
  // "adapter" makes the connection speak Chat Completions upstream whatever the client speaks.
  object["connections"] = json::array{json::object{{"id", "c1"},
                                                   {"displayName", "Bench upstream"},
                                                   {"baseUrl", base},
                                                   {"bearerToken", kConnectionKey},
                                                   {"adapter", "chat-completions"},
                                                   {"codexModel", kModel}}};
  // These entries, like providerId in the route below, refer to the connection by its id "c1", so
  // the four places have to change together.
  object["selected"] = json::object{{"codex", "c1"}, {"claude", "c1"}};
  // A routed client whose other paths are passed through to its connection's service.
  object["clientRoutes"] =
      json::object{{kPassThroughClient, json::object{{"providerId", "c1"}, {"model", kModel}, {"enabled", true}}}};
  // A small limit brings the long lane over it sooner, where every batch removes sessions.
  if (options.trace_limit_mb > 0) object["traceWarningGB"] = static_cast<double>(options.trace_limit_mb) / 1024.0;
  std::ofstream out(root / "settings.json", std::ios::trunc);
  out << qv::core::write_json(*settings, qv::core::JsonStyle::pretty);
  return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------
// The trace folder after the program stopped: every traced request has its
// record, and index.json agrees with the session files.

struct TraceCheck {
  std::uint64_t records = 0;
  std::uint64_t files = 0;
  std::uint64_t indexed_sessions = 0;
  std::uint64_t indexed_records = 0;
  // Requests of conversations the size limit removed: their usage stays in the index.
  std::uint64_t usage_only = 0;
  std::vector<std::string> problems;
};

TraceCheck check_traces(const fs::path& trace_root, std::uint64_t expected_min, std::uint64_t expected_max) {
  TraceCheck check;
  // Filled from the session files and then compared with the index in both directions: an entry
  // without a file and a file without an entry are both reported.
  std::map<std::string, std::uint64_t> per_file;  // file name -> records
  std::set<std::string> ids;
  // With an error code the directory walk does not throw when the folder is missing; the loop then
  // has nothing to visit and the reason is reported after it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(trace_root, ec)) {
    if (entry.path().extension() != ".jsonl" || !entry.is_regular_file()) continue;
    ++check.files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    std::uint64_t count = 0;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto record = qv::core::parse_json(line);
      auto id = record ? qv::core::as_string(qv::core::member(*record, "id")) : std::nullopt;
      if (!id) {
        check.problems.push_back("unreadable record in " + entry.path().filename().string());
        // Such a line is reported and not counted, so the comparison with the index and the total
        // below can fail for the same cause.
        continue;
      }
      // The set spans the files, so a record written into two different sessions is found as well
      // as one written twice into the same.
      if (!ids.insert(std::string(*id)).second) check.problems.push_back("record id twice: " + std::string(*id));
      ++count;
    }
    per_file[entry.path().filename().string()] = count;
    check.records += count;
  }
  if (ec) check.problems.push_back("trace folder unreadable: " + ec.message());

  std::ifstream in(trace_root / "index.json");
  std::stringstream text;
  text << in.rdbuf();
  auto index = qv::core::parse_json(text.str());
  const json::array* sessions = index ? qv::core::as_array(qv::core::member(*index, "sessions")) : nullptr;
  if (sessions == nullptr) {
    check.problems.push_back("index.json missing or without sessions");
  } else {
    std::set<std::string> indexed;
    for (const auto& session : *sessions) {
      ++check.indexed_sessions;
      // Compared by file name alone, so it does not matter how the index writes the folder in
      // front of it. A missing count is taken as 0 and then differs from a file that has records.
      const std::string name = fs::path(qv::core::json_str(session, "jsonlPath")).filename().string();
      const std::uint64_t count = qv::core::as_count(qv::core::member(session, "traceCount")).value_or(0);
      check.indexed_records += count;
      indexed.insert(name);
      auto found = per_file.find(name);
      if (found == per_file.end()) {
        check.problems.push_back("indexed session without its file: " + name);
      } else if (found->second != count) {
        check.problems.push_back("index says " + std::to_string(count) + " records, " + name + " holds " +
                                 std::to_string(found->second));
      }
    }
    for (const auto& [name, count] : per_file) {
      if (!indexed.contains(name)) check.problems.push_back("session file not in index.json: " + name);
    }
  }
  // This part of the index may be absent, for instance when nothing was removed; that leaves the
  // sum at 0 and is not a problem.
  const json::array* removed =
      index ? qv::core::as_array(qv::core::at_path(*index, {"usageOnly", "summaries"})) : nullptr;
  if (removed != nullptr) {
    for (const auto& summary : *removed) {
      if (const json::array* usage = qv::core::as_array(qv::core::member(summary, "nativeUsage"))) {
        check.usage_only += usage->size();
      }
    }
  }
  // The lower bound is the number of answered requests, the upper one adds those that failed,
  // since a failed request may or may not have left a record. With 1000 answered and 2 failed, 900
  // records and 101 kept as usage make 1001 and pass.
  const std::uint64_t accounted = check.records + check.usage_only;
  if (accounted < expected_min || accounted > expected_max) {
    check.problems.push_back(std::to_string(check.records) + " records and " + std::to_string(check.usage_only) +
                             " kept as usage only for " + std::to_string(expected_min) +
                             (expected_max != expected_min ? "-" + std::to_string(expected_max) : "") +
                             " traced requests");
  }
  return check;
}

// ---------------------------------------------------------------------------

void usage() {
  std::fprintf(stderr,
               "usage: bench_gateway_load [--program PATH] [--requests N] [--clients N] [--body-kb N]\n"
               "                          [--shape conversation|system] [--long-requests N] [--fresh-requests N]\n"
               "                          [--warmup N] [--lanes a,b,...] [--keep-root] [--trace-limit-mb N]\n"
               "                          [--minute-rest]\n"
               "lanes: straight, chat, chat-nokey, messages, messages-nokey, responses, responses-nokey,\n"
               "       passthrough, straight-stream, chat-stream, fresh, long\n");
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves the index of the outer loop on, so the value that was taken is not read as an option
    // in the next round.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto count = [&](std::size_t& out) {
      auto text = value();
      if (!text) return false;
      char* end = nullptr;
      unsigned long long parsed = std::strtoull(text->c_str(), &end, 10);
      // Refuses text without a number and text with something behind it: "12" passes, "12x" does
      // not. The target is left as it was on failure.
      if (end == text->c_str() || *end != '\0') return false;
      out = static_cast<std::size_t>(parsed);
      return true;
    };
    bool good = true;
    if (arg == "--program") {
      auto text = value();
      good = text.has_value();
      if (good) options.program = *text;
    } else if (arg == "--requests") {
      good = count(options.requests) && options.requests > 0;
    } else if (arg == "--clients") {
      good = count(options.clients) && options.clients > 0;
    } else if (arg == "--body-kb") {
      std::size_t kb = 0;
      good = count(kb);
      options.body_bytes = kb * 1024;
    } else if (arg == "--long-requests") {
      // With 200 requests, series still prints ten rows of 20 and, for the start and the end, two
      // rows of 100 that do not overlap.
      good = count(options.long_requests) && options.long_requests >= 200;
    } else if (arg == "--fresh-requests") {
      good = count(options.fresh_requests) && options.fresh_requests >= 200;
    } else if (arg == "--shape") {
      auto text = value();
      good = text && (*text == "conversation" || *text == "system");
      if (good) options.shape = *text;
    } else if (arg == "--warmup") {
      good = count(options.warmup);
    } else if (arg == "--lanes") {
      auto text = value();
      good = text.has_value();
      // The list replaces the defaults rather than adding to them.
      options.lanes.clear();
      const std::string list = text.value_or("");
      std::string_view rest = list;
      while (good && !rest.empty()) {
        // For "chat,long" the first round takes "chat" and removes five characters with the comma.
        // The last name has no comma, so substr takes it whole, and the min keeps the removal
        // inside the text. An unknown name ends the loop and brings up the usage text.
        std::string name(rest.substr(0, rest.find(',')));
        rest.remove_prefix(std::min(rest.size(), name.size() + 1));
        good = known_lanes().contains(name);
        options.lanes.insert(name);
      }
    } else if (arg == "--trace-limit-mb") {
      good = count(options.trace_limit_mb);
    } else if (arg == "--keep-root") {
      options.keep_root = true;
    } else if (arg == "--minute-rest") {
      options.minute_rest = true;
    } else {
      good = false;
    }
    if (!good) {
      usage();
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

// Exits with 2 for bad options, with 1 when the setup, a request, the program's exit or the trace
// check fails, and with 0 otherwise. The steps build on each other: the upstream's port goes into
// the settings, the program reads these at its start, and the traces are checked once it has
// stopped.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The clients and the upstream are measured against the program: they should cost
  // as little as they can, and their bodies are the program's size. This process
  // lives for one run, so its threads' heaps may keep what they freed.
  qv::platform::keep_freed_memory_for_reuse(8 * 1024 * 1024);
  auto parsed = parse_options(argc, argv);
  if (!parsed) return 2;
  const Options options = *parsed;

  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char root_template[] = "/tmp/qv-bench-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work(root_template);
  const fs::path root = work / "root";
  const fs::path err_file = work / "program-stderr.txt";

  // Declared before the program, so it is destroyed after it: the program does not lose its
  // upstream while it is still running.
  FixedUpstream upstream;
  std::printf("program: %s\ndata folder: %s\nupstream: http://127.0.0.1:%u\n", options.program.c_str(),
              root.c_str(), upstream.port());
  std::printf("body: %s, about %zu bytes; requests per phase: %zu, clients: %zu; fresh lane: %zu requests, long "
              "lane: %zu requests\n\n",
              options.shape.c_str(), options.body_bytes, options.requests, options.clients, options.fresh_requests,
              options.long_requests);
  std::fflush(stdout);
  if (!prepare_root(options, root, err_file, upstream.port())) return 1;

  LineModeProgram program(options.program, root, err_file);
  // Besides switching tracing on, the answer to this call carries the gateway's address. The
  // number 1 can be used again because this is a new process.
  program.send_line(R"({"requestId":1,"method":"toggleTracing","args":[true]})");
  auto started = program.answer_for(1, 60s);
  const std::string base = started ? qv::core::json_str(qv::core::member_or_null(*started, "result"), "localBaseUrl")
                                   : std::string();
  constexpr std::string_view kLocal = "http://127.0.0.1:";
  if (!base.starts_with(kLocal)) {
    std::fprintf(stderr, "toggleTracing gave no local address: %s\n",
                 started ? qv::core::write_json(*started).c_str() : "no answer");
    return 1;
  }
  // stoi stops at the first character that is not a digit, so a path behind the port does no harm.
  const auto gateway_port = static_cast<std::uint16_t>(std::stoi(base.substr(kLocal.size())));
  std::printf("gateway: %s (pid %d), RSS at start %s\n\n", base.c_str(), program.pid(), vm_rss(program.pid()).c_str());
  std::fflush(stdout);

  std::atomic<std::uint64_t> sequence{0};
  // Both totals include the warm-ups, since the gateway sees no difference between these and the
  // measured requests.
  std::uint64_t traced_ok = 0;
  std::uint64_t traced_failed = 0;
  struct Row {
    const Lane* lane = nullptr;
    std::size_t body_bytes = 0;
    PhaseResult single;
    PhaseResult many;
    double cpu_ms_per_request = 0;
  };
  std::vector<Row> rows;
  bool any_failure = false;
  auto note_failures = [&](const std::string& name, const PhaseResult& phase) {
    if (phase.failed == 0) return;
    any_failure = true;
    std::printf("lane %s: %llu of %zu requests failed; first: %s\n", name.c_str(),
                static_cast<unsigned long long>(phase.failed), phase.latencies_ms.size(), phase.first_failure.c_str());
  };

  const std::vector<Lane> lanes = make_lanes(options);
  reset_peak(program.pid());
  for (const Lane& lane : lanes) {
    if (!options.lanes.contains(lane.name)) continue;
    const std::uint16_t port = lane.to_gateway ? gateway_port : upstream.port();
    std::fprintf(stderr, "lane %s ...\n", lane.name.c_str());
    // Each phase has its own session prefix, so the measured phases do not carry on the
    // conversation of the warm-up.
    PhaseResult warm = run_phase(lane, port, 1, options.warmup, "bench-" + lane.name + "-warm", sequence);
    // The trace writer finishes the warm-up's records before the count starts, and
    // this lane's before it ends.
    std::this_thread::sleep_for(300ms);
    const double cpu_before = cpu_ms(program.pid());
    // Values in braces are evaluated from left to right, so the phase with one client has ended
    // before the one with many begins. Written as arguments of a function call, this order would
    // not be guaranteed.
    Row row{&lane, lane.body(0).size(),
            run_phase(lane, port, 1, options.requests, "bench-" + lane.name + "-one", sequence),
            run_phase(lane, port, options.clients, options.requests, "bench-" + lane.name + "-many", sequence)};
    std::this_thread::sleep_for(300ms);
    // Two phases of the same number of requests lie between the readings, hence the factor 2. In
    // the lanes that go straight to the upstream the figure is just what the program spends while
    // idle.
    row.cpu_ms_per_request = (cpu_ms(program.pid()) - cpu_before) / static_cast<double>(2 * options.requests);
    if (lane.traced) {
      traced_ok += warm.ok + row.single.ok + row.many.ok;
      traced_failed += warm.failed + row.single.failed + row.many.failed;
    }
    for (const PhaseResult* phase : {&warm, &row.single, &row.many}) note_failures(lane.name, *phase);
    rows.push_back(std::move(row));
  }

  // The reading 5 s after a load finds the program quiet with its freed pages given
  // back, but still keeping what spares a conversation's next turn: that goes after
  // a minute of quiet, so this reads again then.
  auto minute_rest = [&](const std::string& after) {
    if (!options.minute_rest) return;
    std::this_thread::sleep_for(60s);
    std::printf("gateway RSS a minute on, after %s: %s MB\n\n", after.c_str(),
                fixed(static_cast<double>(status_kb(program.pid(), "VmRSS")) / 1024.0, 1).c_str());
    std::fflush(stdout);
  };

  if (!rows.empty()) {
    // Read before the pause, though the peak would not fall by itself; the resident size is the
    // one that needs the five seconds.
    const long peak_kb = status_kb(program.pid(), "VmHWM");
    std::this_thread::sleep_for(5s);
    const long rest_kb = status_kb(program.pid(), "VmRSS");
    // Gives nothing when the lane was not chosen. The tables then leave the column of added time
    // empty instead of showing a difference from zero.
    auto p50_of = [&](std::string_view name, bool first_byte) -> std::optional<double> {
      for (const Row& row : rows) {
        if (row.lane->name == name) {
          return percentile(first_byte ? row.single.first_byte_ms : row.single.latencies_ms, 0.50);
        }
      }
      return std::nullopt;
    };
    const auto straight_p50 = p50_of("straight", false);
    const auto straight_first = p50_of("straight-stream", true);
    std::printf("\n| lane | body KB | p50 ms, 1 client | p99 ms | p99.9 ms | p50 added | req/s, %zu clients | "
                "CPU ms/request | failed |\n",
                options.clients);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& row : rows) {
      // Streamed lanes go into a table of their own, because their figure of interest is the first
      // byte and not the complete answer.
      if (row.lane->stream) continue;
      const double p50 = percentile(row.single.latencies_ms, 0.50);
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %llu |\n", row.lane->description.c_str(),
                  fixed(static_cast<double>(row.body_bytes) / 1024.0, 0).c_str(), fixed(p50).c_str(),
                  fixed(percentile(row.single.latencies_ms, 0.99)).c_str(),
                  fixed(percentile(row.single.latencies_ms, 0.999)).c_str(),
                  row.lane->to_gateway && straight_p50 ? fixed(p50 - *straight_p50).c_str() : "",
                  fixed(static_cast<double>(row.many.latencies_ms.size()) / row.many.seconds, 0).c_str(),
                  fixed(row.cpu_ms_per_request, 3).c_str(),
                  static_cast<unsigned long long>(row.single.failed + row.many.failed));
    }
    bool any_stream = false;
    for (const Row& row : rows) any_stream = any_stream || row.lane->stream;
    if (any_stream) {
      std::printf("\n| streamed lane | first byte p50 ms, 1 client | p99 ms | p99.9 ms | p50 later than directly | "
                  "whole answer p50 ms | req/s, %zu clients |\n",
                  options.clients);
      std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
      for (const Row& row : rows) {
        if (!row.lane->stream) continue;
        const double first = percentile(row.single.first_byte_ms, 0.50);
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.lane->description.c_str(), fixed(first).c_str(),
                    fixed(percentile(row.single.first_byte_ms, 0.99)).c_str(),
                    fixed(percentile(row.single.first_byte_ms, 0.999)).c_str(),
                    row.lane->to_gateway && straight_first ? fixed(first - *straight_first).c_str() : "",
                    fixed(percentile(row.single.latencies_ms, 0.50)).c_str(),
                    fixed(static_cast<double>(row.many.latencies_ms.size()) / row.many.seconds, 0).c_str());
      }
    }
    std::printf("\ngateway RSS: peak over the lanes above %s MB, at rest 5 s after them %s MB\n\n",
                fixed(static_cast<double>(peak_kb) / 1024.0, 1).c_str(),
                fixed(static_cast<double>(rest_kb) / 1024.0, 1).c_str());
    std::fflush(stdout);
    minute_rest("the lanes");
  }

  // Many traced requests on one client, one after the other: does a request cost
  // more as the traces grow, and what does the program hold once they are stored?
  auto series = [&](const Lane& lane, const std::string& name, const std::string& what, std::size_t total) {
    const long before_kb = status_kb(program.pid(), "VmRSS");
    reset_peak(program.pid());
    // A tenth of the run per row, so 10000 requests give rows of 1000. If the total does not
    // divide evenly, a short last row follows: 205 requests give ten rows of 20 and one of 5.
    const std::size_t step = std::max<std::size_t>(total / 10, 1);
    std::vector<double> block;
    auto progress = [&](std::size_t done, double latency) {
      // The block holds the latencies since the last progress line and is emptied after printing,
      // so a slowdown shows up while the run is still going.
      block.push_back(latency);
      if (done % step == 0) {
        std::fprintf(stderr, "%s lane: %zu/%zu, mean of the last %zu: %s ms\n", name.c_str(), done, total,
                     block.size(), fixed(mean(block, 0, block.size())).c_str());
        block.clear();
      }
    };
    std::fprintf(stderr, "lane %s ...\n", name.c_str());
    // One client keeps the requests strictly one after the other, so a position in the result is
    // also the age of the trace store at that moment.
    PhaseResult run = run_phase(lane, gateway_port, 1, total, "bench-" + name, sequence, progress);
    traced_ok += run.ok;
    traced_failed += run.failed;
    note_failures(name, run);
    const std::vector<double>& all = run.latencies_ms;
    // Halving the total for short runs keeps the first and the last stretch apart, so that
    // comparing them shows growth and not the same requests twice.
    const std::size_t thousand = std::min<std::size_t>(1000, total / 2);
    std::size_t over_50 = 0;
    std::size_t over_100 = 0;
    for (double latency : all) {
      over_50 += latency > 50 ? 1 : 0;
      over_100 += latency > 100 ? 1 : 0;
    }
    std::printf("%s lane: %zu traced requests, %s, %s s\n", name.c_str(), total, what.c_str(),
                fixed(run.seconds, 1).c_str());
    std::printf("| requests | mean ms | p99 ms | max ms |\n|---|---:|---:|---:|\n");
    // Takes positions counted from 0 with the end left out and prints them counted from 1: 0 and
    // 1000 appear as 1-1000.
    auto range_row = [&](std::size_t from, std::size_t to) {
      to = std::min(to, all.size());
      std::vector<double> part(all.begin() + static_cast<std::ptrdiff_t>(from),
                               all.begin() + static_cast<std::ptrdiff_t>(to));
      std::printf("| %zu-%zu | %s | %s | %s |\n", from + 1, to, fixed(mean(all, from, to)).c_str(),
                  fixed(percentile(part, 0.99)).c_str(), fixed(percentile(part, 1.0)).c_str());
    };
    range_row(0, thousand);
    for (std::size_t from = 0; from < total; from += step) range_row(from, from + step);
    range_row(total - thousand, total);
    std::printf("%s lane: longest request %s ms; %zu over 50 ms, %zu over 100 ms\n", name.c_str(),
                fixed(percentile(all, 1.0)).c_str(), over_50, over_100);
    // Both are read before the pauses below, while the program still holds what the load made it
    // allocate.
    const long peak_kb = status_kb(program.pid(), "VmHWM");
    const long right_after_kb = status_kb(program.pid(), "VmRSS");
    // The program gives freed pages back once it has been quiet for half a second,
    // and again after the index write it defers by a second or more; five seconds
    // on, it is at rest.
    std::this_thread::sleep_for(1500ms);
    const long moment_later_kb = status_kb(program.pid(), "VmRSS");
    // Together with the pause before it this makes the five seconds that the output line names.
    std::this_thread::sleep_for(3500ms);
    auto mb = [](long kb) { return fixed(static_cast<double>(kb) / 1024.0, 1); };
    std::printf("gateway RSS (MB) before the %s lane %s, peak during it %s, right after it %s, a moment later %s, "
                "at rest (5 s on) %s\n\n",
                name.c_str(), mb(before_kb).c_str(), mb(peak_kb).c_str(), mb(right_after_kb).c_str(),
                mb(moment_later_kb).c_str(), mb(status_kb(program.pid(), "VmRSS")).c_str());
    std::fflush(stdout);
    minute_rest("the " + name + " lane");
  };
  if (options.lanes.contains("fresh")) {
    series(lane_named(lanes, "chat-nokey"), "fresh", "Chat, no session key: each request a session of its own",
           options.fresh_requests);
  }
  if (options.lanes.contains("long")) {
    series(lane_named(lanes, "chat"), "long", "Chat, one conversation", options.long_requests);
  }

  std::fflush(stdout);
  const auto stop_start = Clock::now();
  // The program has to end before check_traces runs: while it is still writing, session files and
  // index could differ without anything being wrong.
  const int exit_code = program.finish(120s);
  std::printf("program stopped in %s ms with exit code %d\n", fixed(ms_since(stop_start), 0).c_str(), exit_code);
  std::printf("upstream: %llu requests on %llu connections\n", static_cast<unsigned long long>(upstream.served()),
              static_cast<unsigned long long>(upstream.connections()));

  // The range allows for failed traced requests, which may have been recorded or not.
  TraceCheck check = check_traces(root / "traces", traced_ok, traced_ok + traced_failed);
  std::printf("traces: %llu records in %llu session files; index.json: %llu sessions, %llu records; "
              "%llu requests of removed conversations kept as usage only; %llu traced requests answered\n",
              static_cast<unsigned long long>(check.records), static_cast<unsigned long long>(check.files),
              static_cast<unsigned long long>(check.indexed_sessions),
              static_cast<unsigned long long>(check.indexed_records), static_cast<unsigned long long>(check.usage_only),
              static_cast<unsigned long long>(traced_ok));
  // A broken index can give one problem per session, so ten are printed and the others just
  // counted; the verdict still rests on the full list.
  const std::size_t shown = std::min<std::size_t>(check.problems.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) std::printf("  %s\n", check.problems[i].c_str());
  if (check.problems.size() > shown) std::printf("  ... %zu more\n", check.problems.size() - shown);
  std::printf("trace check: %s\n", check.problems.empty() ? "PASS" : "FAIL");

  std::ifstream err(err_file);
  std::stringstream err_text;
  // The file holds the error output of both runs, the one that made the settings and the measured
  // one. It has to be read before the folder is removed.
  err_text << err.rdbuf();
  if (!err_text.str().empty()) {
    std::string text = err_text.str();
    if (text.size() > 2000) text = text.substr(0, 2000) + "...";
    std::printf("program error output:\n%s\n", text.c_str());
  }

  if (options.keep_root) {
    std::printf("kept: %s\n", work.c_str());
  } else {
    // Failing to clean up is not a result of the benchmark, so the error is taken and dropped
    // instead of thrown.
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  return check.problems.empty() && exit_code == 0 && !any_failure ? 0 : 1;
}
