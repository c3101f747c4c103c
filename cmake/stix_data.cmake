# The published STIX 2.1 JSON schemas and example bundles (schemas/ and
# examples/), kept in the shared data directory beside the repository; the
# STIX tests read them from there. NQ_STIX_DATA_DIR is empty when none is found.
if(NOT DEFINED NQ_STIX_DATA_DIR)
  set(_nq_stix_dir "")
  foreach(candidate ${PROJECT_SOURCE_DIR}/../shared ${PROJECT_SOURCE_DIR}/../../shared /work/shared)
    if(EXISTS ${candidate}/data/stix2-json-schemas/schemas/common/core.json)
      get_filename_component(_nq_stix_dir ${candidate}/data/stix2-json-schemas ABSOLUTE)
      break()
    endif()
  endforeach()
  set(NQ_STIX_DATA_DIR "${_nq_stix_dir}" CACHE PATH "STIX 2.1 JSON schemas and examples (schemas/, examples/)")
endif()

# A Python interpreter that has jsonschema (scripts/setup.sh installs Debian's
# python3-jsonschema for /usr/bin/python3).
if(NOT DEFINED NQ_JSONSCHEMA_PYTHON)
  set(_nq_py /usr/bin/python3)
  foreach(candidate ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import jsonschema" RESULT_VARIABLE _nq_rc OUTPUT_QUIET ERROR_QUIET)
    if(_nq_rc EQUAL 0)
      set(_nq_py ${candidate})
      break()
    endif()
  endforeach()
  set(NQ_JSONSCHEMA_PYTHON "${_nq_py}" CACHE FILEPATH "Python interpreter with jsonschema, for the STIX schema test")
endif()
