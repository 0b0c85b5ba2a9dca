# MonitorLiveTime: hand-made and simulated runs on both database back ends, and the later pass
# with OnlineRunInfo.
trevan_test(test_MonitorLiveTime SOURCES MonitorLiveTime_test.cc
  LIBS quellarcore::DBInterface trevan::sim PostgreSQL::PostgreSQL)
add_dependencies(test_MonitorLiveTime trevan_ArtModules_MonitorLiveTime_module
  trevan_ArtModules_OnlineRunInfo_module)

# The end-to-end jobs: the real executable on fcl/livetime.fcl and fcl/livetime_runinfo.fcl,
# with a probe analyzer (from its own plug-in folder) that prints the simulator's truth and the
# RunInfo records.
set(LIVETIME_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/livetime-plugins)
trevan_plugin(trevan_test_LiveTimeProbe_module SOURCES MonitorLiveTimeProbe.cc)
set_target_properties(trevan_test_LiveTimeProbe_module PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${LIVETIME_PLUGIN_DIR})
if(TREVAN_WITH_ROOT AND TARGET art_exe AND TARGET trevan_sim_DAQSimulator_source
   AND TARGET trevan_io_RootOutput_module AND TARGET trevan_io_RootInput_source)
  trevan_test(test_MonitorLiveTimeJobs SOURCES MonitorLiveTimeJobs_test.cc
    LIBS quellarcore::zorvdb PostgreSQL::PostgreSQL)
  target_compile_definitions(test_MonitorLiveTimeJobs PRIVATE
    LIVETIME_PLUGIN_DIR="${LIVETIME_PLUGIN_DIR}")
  add_dependencies(test_MonitorLiveTimeJobs art_exe trevan_sim_DAQSimulator_source
    trevan_io_RootOutput_module trevan_io_RootInput_source trevan_ArtModules_dict
    trevan_ArtModules_MonitorLiveTime_module trevan_ArtModules_OnlineRunInfo_module
    quellarcore_ArtServices_DBInterface_service trevan_test_LiveTimeProbe_module zorvdb)
endif()
