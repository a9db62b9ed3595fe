# One static library per layer of the runtime library. Sources are picked up
# from the layer's folder, so adding a class never means editing a build file;
# a layer that has only headers so far becomes an interface library.
function(qx_layer name dir)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*/*.cpp)
  if(srcs)
    add_library(${name} ${QX_LIB_KIND} ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# One test program per source file, so a test being written breaks only itself.
function(qx_tests layer)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(t ${layer}_${base})
    add_executable(${t} ${src})
    target_link_libraries(${t} PRIVATE ${T_LIBS} qx_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${t} PRIVATE QX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 120 LABELS ${layer})
  endforeach()
endfunction()
