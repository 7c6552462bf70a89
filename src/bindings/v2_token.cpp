// The OperationToken class and its callbacks for the core.
#include "v2_token.hpp"

#include "v2_bindings.hpp"

namespace py = pybind11;

namespace qorv::bindings {

bool token_cancelled(void* context) {
    return static_cast<PyOperationToken*>(context)->cancelled.load();
}

void token_progress(void* context, const char* stage, uint64_t completed, uint64_t total) {
    auto& token = *static_cast<PyOperationToken*>(context);
    std::lock_guard<std::mutex> lock(token.mutex);
    if (token.stage != stage) {
        token.stage = stage;
        token.completed.store(completed);
    } else {
        // Workers report finished-tile counts out of order: never go backwards.
        uint64_t current = token.completed.load();
        while (current < completed && !token.completed.compare_exchange_weak(current, completed)) {
        }
    }
    token.total.store(total);
}

TokenBridge bridge_token(const py::object& token) {
    TokenBridge bridge;
    if (token.is_none()) return bridge;
    bridge.token = token.cast<std::shared_ptr<PyOperationToken>>();
    bridge.control.context = bridge.token.get();
    bridge.control.is_cancelled = token_cancelled;
    bridge.control.on_progress = token_progress;
    return bridge;
}

void register_token(py::module_& m) {
    py::class_<PyOperationToken, std::shared_ptr<PyOperationToken>>(m, "OperationToken")
        .def(py::init<>())
        .def("cancel", [](PyOperationToken& token) { token.cancelled.store(true); })
        .def("reset",
             [](PyOperationToken& token) {
                 token.cancelled.store(false);
                 token.completed.store(0);
                 token.total.store(0);
                 std::lock_guard<std::mutex> lock(token.mutex);
                 token.stage.clear();
             })
        .def_property_readonly("cancelled", [](const PyOperationToken& token) { return token.cancelled.load(); })
        .def_property_readonly("completed", [](const PyOperationToken& token) { return token.completed.load(); })
        .def_property_readonly("total", [](const PyOperationToken& token) { return token.total.load(); })
        .def_property_readonly("stage", [](PyOperationToken& token) {
            std::lock_guard<std::mutex> lock(token.mutex);
            return std::string(token.stage);
        });
}

}  // namespace qorv::bindings
