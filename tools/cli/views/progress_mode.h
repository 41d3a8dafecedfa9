// How a command shows its progress: not at all, in plain lines, or as a bar on a terminal.
#pragma once

namespace cli {

enum class ProgressMode { None, Plain, Bar };

}  // namespace cli
