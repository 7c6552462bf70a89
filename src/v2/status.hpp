// How an operation fails: the error classes thrown where a fault is found, the Status
// an operation returns, and run_with_status, which turns the one into the other.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qorv::v2 {

enum class ErrorCode : uint8_t {
    Ok = 0,
    InvalidArgument = 1,
    CorruptData = 2,
    ResourceLimit = 3,
    Internal = 4,
    Cancelled = 5,
    SystemFailure = 6,  // the system refused a resource the code asked for (a thread)
};

struct Status {
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    explicit operator bool() const { return code == ErrorCode::Ok; }
};

// The bytes cannot be a valid container or payload. A std::runtime_error, so that a
// stage that the module exposes directly (e.g. decode_predictive) raises RuntimeError,
// the class its interface names.
struct CorruptData : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The caller asked for something impossible (std::invalid_argument means the same).
struct InvalidArgument : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The message of every refused claim. Callers of the specified modules have always seen
// a refused claim as the text of std::bad_alloc, so it stays that text. The Python
// package does not read it: it goes by the ErrorCode, which its private module raises as
// NativeError.kind ("resource_limit").
inline constexpr const char* kResourceLimitMessage = "std::bad_alloc";

// A claim refused: an output above its limit, memory or a library context that is not
// there. std::bad_alloc from the allocator means the same.
struct ResourceLimit : std::runtime_error {
    explicit ResourceLimit(const std::string& message = kResourceLimitMessage) : std::runtime_error(message) {}
};

// Thrown at a cancellation point; unwinds an encode or decode.
struct OperationCancelled : std::runtime_error {
    OperationCancelled() : std::runtime_error("operation cancelled") {}
};

// A promise of the code itself was broken.
struct InternalError : std::logic_error {
    using std::logic_error::logic_error;
};

inline Status failure(ErrorCode code, const std::exception& error) {
    return Status{code, error.what()};
}

// How one of the four Status operations maps what is not one of the classes above, and
// whether it reports a cancellation as such.
struct StatusMapping {
    bool recognises_cancel;  // false: a cancellation falls into `other`
    ErrorCode other;         // code for any other std::exception
};
constexpr StatusMapping kEncodeStatus{true, ErrorCode::Internal};
constexpr StatusMapping kDecodeStatus{true, ErrorCode::CorruptData};
constexpr StatusMapping kRewriteStatus{false, ErrorCode::CorruptData};
constexpr StatusMapping kCompareStatus{false, ErrorCode::Internal};

// Runs body() and turns what it throws into a Status; Ok when it returns. The code comes
// from the error's class; a plain std::exception gets the operation's `other` code.
template <class Body>
Status run_with_status(const StatusMapping& mapping, Body&& body) {
    try {
        body();
        return Status{};
    } catch (const OperationCancelled& error) {
        return failure(mapping.recognises_cancel ? ErrorCode::Cancelled : mapping.other, error);
    } catch (const CorruptData& error) {
        return failure(ErrorCode::CorruptData, error);
    } catch (const std::invalid_argument& error) {
        return failure(ErrorCode::InvalidArgument, error);
    } catch (const ResourceLimit& error) {
        return failure(ErrorCode::ResourceLimit, error);
    } catch (const std::bad_alloc& error) {
        return failure(ErrorCode::ResourceLimit, error);
    } catch (const InternalError& error) {
        return failure(ErrorCode::Internal, error);
    } catch (const std::system_error& error) {
        return failure(ErrorCode::SystemFailure, error);
    } catch (const std::exception& error) {
        return failure(mapping.other, error);
    }
}

}  // namespace qorv::v2
