/*
 * Provides enable_tracing, a module function that checks its target and level and then installs
 * the SDK's standard-error log sink once per process. The arguments are checked on every call;
 * after that, the g_installed flag turns later calls into a plain None. The filter comes from the
 * environment variable named by logging::kFilterEnvVar when that variable is set, and from the
 * level otherwise. A failed installation leaves the flag clear, so a later call tries again.
 */
#include "tracing.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "logging/logging.h"
#include "text.h"

namespace zembrix_py {
namespace {

namespace logging = zembrix_sdk::logging;

// Set by the first successful installation, never cleared.
std::atomic<bool> g_installed{false};

constexpr const char* kParams[] = {"level"};
constexpr const char* kKeywordOnly[] = {"target"};
// level may be given by position or by keyword, and target only by keyword; an omitted one keeps
// the default set in enable_tracing.
constexpr ArgSpec kSpec{"enable_tracing", kParams, 0, kKeywordOnly};

constexpr std::array<const char*, 5> kLevels = {"trace", "debug", "info", "warn", "error"};

PyObject* enable_tracing(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(kSpec, args, kwargs);
  if (!a) return nullptr;
  std::string level = "info";
  std::string target = "stderr";
  if (!convert_or_default((*a)[0], "level", level) || !convert_or_default((*a)[1], "target", target)) {
    return nullptr;
  }

  // The target is checked before the level, and both before the installed flag, so that a
  // wrong argument is reported even after a successful installation.
  std::string target_lower = ascii_lower(target);
  // Both target checks compare the lowercased text, so "STDOUT" is refused as reserved as well;
  // this message quotes the argument as given, the next one quotes the lowercased form.
  if (target_lower == "stdout" || target_lower == "logging") {
    return raise(PyExc_ValueError,
                 fmt::format("target={} is reserved for a future release; only \"stderr\" is supported today",
                             quote_repr(target)));
  }
  if (target_lower != "stderr") {
    return raise(PyExc_ValueError,
                 fmt::format("target must be \"stderr\"; got {}", quote_repr(target_lower)));
  }
  std::string level_lower = ascii_lower(level);
  bool known = false;
  // The match is exact after lowercasing: "WARN" passes and "warning" does not.
  for (const char* l : kLevels) known = known || level_lower == l;
  if (!known) {
    return raise(PyExc_ValueError,
                 fmt::format("level must be one of trace|debug|info|warn|error (case-insensitive); got {}",
                             quote_repr(level)));
  }

  // This load pairs with the release store below; once the flag is set, valid arguments return
  // None without reading the environment or building a filter.
  if (g_installed.load(std::memory_order_acquire)) return py_none();

  std::string var(logging::kFilterEnvVar);
  logging::Filter filter = logging::Filter::at_level(logging::Level::info);
  // A set variable replaces level entirely; its directives are parsed as given, and an unparsable
  // value raises ValueError.
  if (const char* directives = std::getenv(var.c_str())) {
    auto parsed = logging::Filter::parse(directives);
    if (!parsed) return raise(PyExc_ValueError, fmt::format("invalid {} value: {}", var, parsed.error()));
    filter = std::move(*parsed);
  } else {
    // The dereference relies on the kLevels check above having accepted level_lower.
    filter = logging::Filter::at_level(*logging::parse_level(level_lower));
  }
  // On refusal the flag stays false, so a retry attempts the installation again and is refused
  // again while the other handler remains.
  auto installed = logging::enable(std::move(filter), logging::stderr_sink());
  if (!installed) {
    return raise(PyExc_RuntimeError,
                 fmt::format("could not install zembrix tracing subscriber (another subscriber is already "
                             "active?): {}",
                             installed.error()));
  }
  // Set only after enable succeeded, so a refused call can be retried.
  g_installed.store(true, std::memory_order_release);
  return py_none();
}

}  // namespace

// call_kw adapts enable_tracing to the varargs-and-keywords calling form named by the flags.
PyMethodDef enable_tracing_def = {
    "enable_tracing", as_cfunction(call_kw<enable_tracing>), METH_VARARGS | METH_KEYWORDS,
    "enable_tracing(level=\"info\", *, target=\"stderr\")\n--\n\n"
    "Installs a standard-error log handler for the SDK's events.\n\n"
    "`level` is used only when the ZEMBRIX_LOG environment variable is not set; when it is set, its\n"
    "value (filter directives such as \"info,zembrix_sdk::client=debug\") is honoured verbatim.\n"
    "`target` supports only \"stderr\" today; \"logging\" and \"stdout\" are reserved for a future\n"
    "release. The first successful call installs a process-global handler; later calls are silently\n"
    "ignored and do not reconfigure it, so a script can call this at the top without care. If some\n"
    "other part of the process (a host application, for example) has already installed a\n"
    "process-global handler, RuntimeError is raised rather than replacing it."};

}  // namespace zembrix_py
