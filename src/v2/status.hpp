// How an operation fails: the Status an operation returns, and run_with_status, which
// turns what its body throws into one.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace qorv::v2 {

enum class ErrorCode : uint8_t {
    Ok = 0,
    InvalidArgument = 1,
    CorruptData = 2,
    ResourceLimit = 3,
    Internal = 4,
    Cancelled = 5,
};

struct Status {
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    explicit operator bool() const { return code == ErrorCode::Ok; }
};

// Thrown at a cancellation point; unwinds an encode or decode.
struct OperationCancelled : std::runtime_error {
    OperationCancelled() : std::runtime_error("operation cancelled") {}
};

inline Status failure(ErrorCode code, const std::exception& error) {
    return Status{code, error.what()};
}

// How one of the four Status operations maps exceptions to codes. The handlers
// are tried in this order: cancellation, caller error, memory, anything else.
struct StatusMapping {
    bool recognises_cancel;  // false: a cancellation falls into `other`
    ErrorCode other;         // code for any other std::exception
};
constexpr StatusMapping kEncodeStatus{true, ErrorCode::Internal};
constexpr StatusMapping kDecodeStatus{true, ErrorCode::CorruptData};
constexpr StatusMapping kRewriteStatus{false, ErrorCode::CorruptData};
constexpr StatusMapping kCompareStatus{false, ErrorCode::Internal};

// Runs body() and turns what it throws into a Status; Ok when it returns.
template <class Body>
Status run_with_status(const StatusMapping& mapping, Body&& body) {
    try {
        body();
        return Status{};
    } catch (const OperationCancelled& error) {
        return failure(mapping.recognises_cancel ? ErrorCode::Cancelled : mapping.other, error);
    } catch (const std::invalid_argument& error) {
        return failure(ErrorCode::InvalidArgument, error);
    } catch (const std::bad_alloc& error) {
        return failure(ErrorCode::ResourceLimit, error);
    } catch (const std::exception& error) {
        return failure(mapping.other, error);
    }
}

}  // namespace qorv::v2
