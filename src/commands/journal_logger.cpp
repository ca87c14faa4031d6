#include "commands/journal_logger.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstring>

namespace nolvo::commands {

Status JournalLogger::Send(int priority, std::string_view text) {
  // A journal record is a message, not a line: the trailing line feed of an encoded entry is not part of it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string message(text);
  const int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                                 identifier_.c_str(), nullptr);
  if (rc < 0) return Fail("writing to the journal: {}", std::strerror(-rc));
  return Ok();
}

Status JournalLogger::Info(std::string_view text) { return Send(LOG_INFO, text); }
Status JournalLogger::Warning(std::string_view text) { return Send(LOG_WARNING, text); }
Status JournalLogger::Error(std::string_view text) { return Send(LOG_ERR, text); }

}  // namespace nolvo::commands
