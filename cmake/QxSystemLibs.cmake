# The RPC and credential libraries every program uses, linked from their
# archives where the system has them: a command then loads three shared
# objects instead of fourteen, and its start-up costs less loader work.
add_library(qx_tirpc INTERFACE)
add_library(qx_munge INTERFACE)
find_library(QX_TIRPC_ARCHIVE NAMES libtirpc.a)
find_library(QX_MUNGE_ARCHIVE NAMES libmunge.a)
if(QX_TIRPC_ARCHIVE)
  target_include_directories(qx_tirpc INTERFACE ${TIRPC_INCLUDE_DIRS})
  target_link_libraries(qx_tirpc INTERFACE ${QX_TIRPC_ARCHIVE} Threads::Threads)
else()
  target_link_libraries(qx_tirpc INTERFACE PkgConfig::TIRPC)
endif()
if(QX_MUNGE_ARCHIVE)
  target_link_libraries(qx_munge INTERFACE ${QX_MUNGE_ARCHIVE})
else()
  target_link_libraries(qx_munge INTERFACE munge)
endif()
