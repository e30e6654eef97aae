#pragma once

// User-facing texts of outgoing HTTP: an HttpError's message reaches the user in
// the gateway's error answers and logs; tests compare against these.

namespace qv::net::msg {

inline constexpr const char* kRequestCancelled = "request cancelled";
inline constexpr const char* kInvalidRequestMethod = "invalid request method";
// Followed by the header name.
inline constexpr const char* kInvalidHeaderNamePrefix = "invalid header name: ";
// Followed by the header name.
inline constexpr const char* kInvalidHeaderValuePrefix = "invalid value of header ";
inline constexpr const char* kTransferNotCreated = "could not create a transfer";
// Composed: kNoDataWithinPrefix + milliseconds + kNoDataWithinSuffix.
inline constexpr const char* kNoDataWithinPrefix = "no data from the server within ";
inline constexpr const char* kNoDataWithinSuffix = " ms";
inline constexpr const char* kRequestBodyUnreadable = "the request body could not be read";
inline constexpr const char* kReadAlreadyWaiting = "a read is already waiting";
inline constexpr const char* kNoAnswerHead = "the server sent no answer head";
inline constexpr const char* kNoTransfer = "no transfer";
// Composed: kAnswerLargerPrefix + byte limit + kAnswerLargerSuffix.
inline constexpr const char* kAnswerLargerPrefix = "answer larger than ";
inline constexpr const char* kAnswerLargerSuffix = " bytes";
inline constexpr const char* kInvalidAddress = "not an http or https address";
inline constexpr const char* kNoHttp2 = "the server did not agree to HTTP/2";
inline constexpr const char* kConnectionClosedEarly = "the server closed the connection before the answer ended";
// Followed by the HTTP/2 error code's name.
inline constexpr const char* kStreamResetPrefix = "the server reset the stream: ";
inline constexpr const char* kTotalTimeExceeded = "the answer did not end within the time limit";

}  // namespace qv::net::msg
