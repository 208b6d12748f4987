/*
 * Runs each task on a detached thread; anything it throws goes to report_error under the task's
 * name.
 */
#include "core/tasks.h"

#include <thread>

namespace quallis {

void ThreadSpawner::spawn(const std::string& name, std::function<void()> task) {
    std::thread([this, name, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            report_error(log_, name, std::current_exception());
        }
    }).detach();
}

}  // namespace quallis
