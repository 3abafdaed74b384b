# Builds the JUCE modules the program uses into one static library, `juce_modules`, straight from
# the module sources (JUCE's own CMake helpers need a build tool that isn't available here).
# Debian's copy of the modules leaves out the bundled codecs, so the system's libraries are linked.

if(NOT JUCE_MODULES_DIR OR NOT EXISTS "${JUCE_MODULES_DIR}/juce_core/juce_core.h")
  message(FATAL_ERROR "JUCE_MODULES_DIR must point at the JUCE 8 modules folder (scripts/fetch-juce.sh prints it)")
endif()

set(LUMBREL_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_audio_basics juce_audio_devices
  juce_audio_formats juce_audio_utils juce_dsp juce_graphics juce_gui_basics
  juce_gui_extra juce_audio_processors)

set(juce_sources
  "${JUCE_MODULES_DIR}/juce_core/juce_core_CompilationTime.cpp"
  "${JUCE_MODULES_DIR}/juce_graphics/juce_graphics_Harfbuzz.cpp"
  "${JUCE_MODULES_DIR}/juce_graphics/juce_graphics_Sheenbidi.c")
foreach(m IN LISTS LUMBREL_JUCE_MODULES)
  list(APPEND juce_sources "${JUCE_MODULES_DIR}/${m}/${m}.cpp")
endforeach()

add_library(juce_modules STATIC ${juce_sources})

find_package(PkgConfig REQUIRED)
pkg_check_modules(JUCE_DEPS REQUIRED IMPORTED_TARGET
  alsa freetype2 fontconfig flac vorbis vorbisenc vorbisfile ogg libpng libjpeg zlib x11)
find_package(Threads REQUIRED)

# Modal loops are permitted so that the tests can run the message loop until a condition holds
# (runDispatchLoopUntil); the program itself opens every dialog asynchronously.
set(juce_defs
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_USE_CURL=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_WEB_BROWSER=0
  JUCE_ALSA=1
  JUCE_JACK=1
  JUCE_PLUGINHOST_VST3=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_PLUGINHOST_AU=0
  JUCE_INCLUDE_FLAC_CODE=0
  JUCE_INCLUDE_OGGVORBIS_CODE=0
  JUCE_INCLUDE_PNGLIB_CODE=0
  JUCE_INCLUDE_JPEGLIB_CODE=0
  JUCE_INCLUDE_ZLIB_CODE=0)
foreach(m IN LISTS LUMBREL_JUCE_MODULES)
  list(APPEND juce_defs JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()

target_compile_definitions(juce_modules PUBLIC ${juce_defs})
# JUCE's headers are someone else's code: include them as system headers so that the project's
# strict warnings apply to its own code only.
target_include_directories(juce_modules SYSTEM PUBLIC "${JUCE_MODULES_DIR}")
target_link_libraries(juce_modules PUBLIC PkgConfig::JUCE_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)
target_compile_features(juce_modules PUBLIC cxx_std_17)
# Third-party sources: built optimised and quietly whatever the project's own build type is.
target_compile_options(juce_modules PRIVATE -w -O2 -g0)
set_target_properties(juce_modules PROPERTIES POSITION_INDEPENDENT_CODE ON)

# ThreadSanitizer only sees synchronisation that happens in instrumented code: a juce::SpinLock
# taken or a juce::Thread joined inside an uninstrumented juce_core would look like no
# synchronisation at all, and every access that it orders would be reported as a race. juce_core
# holds all of JUCE's threads, locks, events and atomics, so it is instrumented; the other modules
# are not (their accesses are then invisible, never falsely reported), which keeps the build short
# and lets their objects come from the compiler cache of the uninstrumented builds.
if(LUMBREL_TSAN)
  set_source_files_properties("${JUCE_MODULES_DIR}/juce_core/juce_core.cpp"
                              PROPERTIES COMPILE_OPTIONS "-fsanitize=thread;-fno-omit-frame-pointer")
endif()
