# Sourced by the build scripts: the job limit, from -j N / -jN in the
# arguments, else QX_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else the cores.
# Sets qx_jobs and leaves the other arguments in qx_args.
qx_jobs=${QX_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
qx_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) qx_jobs=${2:?-j needs a number}; shift 2 ;;
    -j[0-9]*) qx_jobs=${1#-j}; shift ;;
    *) qx_args+=("$1"); shift ;;
  esac
done
case "$qx_jobs" in
  ''|*[!0-9]*|0) echo "$(basename "$0"): the job limit must be a positive number, not '$qx_jobs'" >&2; exit 2 ;;
esac
