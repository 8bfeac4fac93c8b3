// The three functions RTKLIB expects its host program to supply. RTKLIB calls showmsg() to report
// progress and reads its answer as "stop requested?"; a PPK run cannot be cancelled, so every
// message is dropped and the answer is always "go on".
#include <rtklib.h>

extern "C" {

int showmsg(const char* /*format*/, ...) { return 0; }

void settspan(gtime_t /*ts*/, gtime_t /*te*/) {}

void settime(gtime_t /*time*/) {}

}  // extern "C"
