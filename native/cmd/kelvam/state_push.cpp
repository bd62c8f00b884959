/*
 * Offer stores the newest state and queues at most one deliver task; deliver takes it, counts it
 * in inPage and evaluates it with EvalThen; evaluated runs when the page has finished it and
 * delivers whatever state waited meanwhile.
 */
#include "cmd/kelvam/state_push.hpp"

namespace kelvam {

// The state is inserted as it stands, so stateJSON must already be JSON text.
std::string StatePushScript(const std::string& stateJSON) {
    return "window.__kelvamReceiveState && window.__kelvamReceiveState(" + stateJSON + ");";
}

StatePusher::StatePusher(std::shared_ptr<Window> window, std::shared_ptr<std::atomic<bool>> closed)
    : window(std::move(window)), closed(std::move(closed)) {}

void StatePusher::Offer(std::string stateJSON) {
    if (closed->load()) return;
    const bool fromWindowThread = std::this_thread::get_id() == windowThread;
    bool dispatch = false;
    {
        std::lock_guard lock(mu);
        pending = std::move(stateJSON);
        if (fromWindowThread) pendingFromWindowThread = true;
        // Otherwise, while the page is busy with a push, the end of that push
        // delivers this state.
        if (!taskQueued && (fromWindowThread || inPage == 0)) {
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
        taskQueued = false;
        // A task from another thread that finds a push still in the page leaves pending untouched;
        // evaluated sends it later.
        if (inPage > 0 && !pendingFromWindowThread) return;
        state.swap(pending);
        pendingFromWindowThread = false;
        if (state) ++inPage;
    }
    if (!state) return;
    // The window closed after the state was taken, so the count is undone to stay balanced.
    if (closed->load()) {
        std::lock_guard lock(mu);
        --inPage;
        return;
    }
    std::weak_ptr<StatePusher> weak = weak_from_this();
    // Only a weak reference rides with the callback, so a pusher already released just drops the
    // completion.
    window->EvalThen(StatePushScript(*state), [weak] {
        if (auto self = weak.lock()) self->evaluated();
    });
}

void StatePusher::evaluated() {
    bool again = false;
    {
        std::lock_guard lock(mu);
        --inPage;
        if (inPage == 0 && pending && !taskQueued) {
            taskQueued = true;
            again = true;
        }
    }
    if (again) deliver();
}

}  // namespace kelvam
