# The RPC and credential libraries every program uses, linked from their
# archives where the system has them: a command then loads three shared
# objects instead of fourteen, and its start-up costs less loader work.
# Sanitized builds take the shared ones: the sanitizers intercept the XDR
# calls and reach the real ones through the dynamic linker, so an XDR
# routine taken from the archive only by such a call would resolve to
# nothing.
add_library(qx_tirpc INTERFACE)
add_library(qx_munge INTERFACE)
if(NOT QX_SANITIZE AND NOT QX_TSAN)
  find_library(QX_TIRPC_ARCHIVE NAMES libtirpc.a)
  find_library(QX_MUNGE_ARCHIVE NAMES libmunge.a)
endif()
if(QX_TIRPC_ARCHIVE AND NOT QX_SANITIZE AND NOT QX_TSAN)
  target_include_directories(qx_tirpc INTERFACE ${TIRPC_INCLUDE_DIRS})
  target_link_libraries(qx_tirpc INTERFACE ${QX_TIRPC_ARCHIVE} Threads::Threads)
else()
  target_link_libraries(qx_tirpc INTERFACE PkgConfig::TIRPC)
endif()
if(QX_MUNGE_ARCHIVE AND NOT QX_SANITIZE AND NOT QX_TSAN)
  target_link_libraries(qx_munge INTERFACE ${QX_MUNGE_ARCHIVE})
else()
  target_link_libraries(qx_munge INTERFACE munge)
endif()
