// mtx_tool_preload.cpp: a preload library for process tests that makes sysinfo() report a
// machine of 1 GiB of memory and no swap, so that the matrix size guard can be seen at work
// on any machine:  LD_PRELOAD=libmtx_tool_preload.so mtx_tool new 20000 20000
#include <cstring>
#include <sys/sysinfo.h>

extern "C" int sysinfo(struct sysinfo *info)
{
    memset(info, 0, sizeof *info);
    info->totalram = 1ul << 30;
    info->freeram = 1ul << 30;
    info->mem_unit = 1;
    info->procs = 1;
    return 0;
}
