// kl_config: the control panel's settings from a command line, on the panel's own model, so
// every change is saved exactly as the dialog saves it and shown with the dialog's texts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Exit codes: 0 done, 1 a name or value that does not exist or a change the registry did not
// take, 2 a command line that is not understood.
inline constexpr int kl_config_ok = 0, kl_config_refused = 1, kl_config_usage = 2;

// Runs one command (args without the program name) against the registry; what a user reads
// goes to out, errors to err.
int kl_config_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
