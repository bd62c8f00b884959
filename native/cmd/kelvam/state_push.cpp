#include "cmd/kelvam/state_push.hpp"

namespace kelvam {

std::string StatePushScript(const std::string& stateJSON) {
    return "window.__kelvamReceiveState && window.__kelvamReceiveState(" + stateJSON + ");";
}

StatePusher::StatePusher(std::shared_ptr<Window> window, std::shared_ptr<std::atomic<bool>> closed)
    : window(std::move(window)), closed(std::move(closed)) {}

void StatePusher::Offer(std::string stateJSON) {
    if (closed->load()) return;
    bool dispatch = false;
    {
        std::lock_guard lock(mu);
        pending = std::move(stateJSON);
        if (!taskQueued) {
            taskQueued = true;
            dispatch = true;
        }
    }
    if (dispatch) {
        window->Dispatch([self = shared_from_this()] { self->deliver(); });
    }
}

void StatePusher::deliver() {
    std::optional<std::string> state;
    {
        std::lock_guard lock(mu);
        state.swap(pending);
        taskQueued = false;
    }
    if (!state || closed->load()) return;
    window->Eval(StatePushScript(*state));
}

}  // namespace kelvam
