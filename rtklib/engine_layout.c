/* The sizes and limits RTKLIB was compiled with, as the library itself sees them: the consistency
   test compares them with what a program that includes the header sees. */
#include <stddef.h>

#include "rtklib.h"

const size_t kestrivon_rtklib_layout[] = {
    NFREQ, NEXOBS, MAXSAT, MAXOBS,
    sizeof(obsd_t), sizeof(obs_t), sizeof(eph_t), sizeof(geph_t), sizeof(nav_t),
    sizeof(prcopt_t), sizeof(solopt_t), sizeof(filopt_t), sizeof(sol_t), sizeof(ssat_t), sizeof(rtk_t),
};
const size_t kestrivon_rtklib_layout_count = sizeof kestrivon_rtklib_layout / sizeof kestrivon_rtklib_layout[0];
