// OperationToken: the Python handle for progress and cancellation of one or more
// running calls, and the bridge that turns a `token` argument into the core's
// OperationControl.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../v2/codec.hpp"

namespace qorv::bindings {

// Shared between Python threads (properties, cancel, reset) and the native workers
// (the two callbacks below), which never take the interpreter lock.
struct PyOperationToken {
    std::atomic<bool> cancelled{false};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> total{0};
    std::mutex mutex;   // guards stage; makes one progress report one step
    std::string stage;  // stage of the last progress report
};

bool token_cancelled(void* context);
// Within one stage `completed` only ever rises; a new stage replaces it. `total`
// is always stored.
void token_progress(void* context, const char* stage, uint64_t completed, uint64_t total);

// Keeps the token's record alive for the duration of one call; get() is the
// control to hand to the core, or null when no token was given.
struct TokenBridge {
    std::shared_ptr<PyOperationToken> token;
    v2::OperationControl control;

    const v2::OperationControl* get() const { return token ? &control : nullptr; }
};

// None gives an empty bridge; anything but an OperationToken raises RuntimeError.
TokenBridge bridge_token(const pybind11::object& token);

}  // namespace qorv::bindings
