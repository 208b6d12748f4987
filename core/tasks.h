#pragma once
#include <functional>
#include <string>

#include "core/log.h"

namespace quallis {

// Starts background work (alerts, refreshes, re-armings) that nobody waits for.
class TaskSpawner {
public:
    virtual ~TaskSpawner() = default;
    virtual void spawn(const std::string& name, std::function<void()> task) = 0;
};

// A detached thread per task; a failure escaping a task is logged as an
// error report, never ends the program.
class ThreadSpawner final : public TaskSpawner {
public:
    explicit ThreadSpawner(Logger& log) : log_(log) {}
    void spawn(const std::string& name, std::function<void()> task) override;

private:
    Logger& log_;
};

}  // namespace quallis
