#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string_view>

#include "core/context.h"

namespace quallis {

// One operation the pages call by name, with positional JSON arguments; its
// result is JSON (null for none). A failure throws and ends only the call.
struct UiOperation {
    std::string_view name;
    std::function<nlohmann::json(Context&, const nlohmann::json& args)> run;
};

// Every UI operation, in the order of registration.
std::span<const UiOperation> ui_operations();

// Runs the operation `name` with `args` (a JSON array). Throws Failure for an
// unknown name or arguments of the wrong kind, and whatever the operation throws.
nlohmann::json call_ui_operation(Context& ctx, std::string_view name, const nlohmann::json& args);

}  // namespace quallis
