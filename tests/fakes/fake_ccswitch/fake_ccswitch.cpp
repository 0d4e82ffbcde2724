// A stand-in for the CC Switch desktop application: it runs until it is
// stopped. FAKE_CCSWITCH_IGNORE_TERM=1 makes it ignore SIGTERM (an
// application that does not quit when asked); FAKE_CCSWITCH_LOG names a file
// it appends its pid to once it runs.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main() {
  const char* ignore = getenv("FAKE_CCSWITCH_IGNORE_TERM");
  if (ignore != nullptr && strcmp(ignore, "1") == 0) signal(SIGTERM, SIG_IGN);
  if (const char* log = getenv("FAKE_CCSWITCH_LOG"); log != nullptr && *log != '\0') {
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = std::to_string(getpid()) + "\n";
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  for (;;) pause();
}
