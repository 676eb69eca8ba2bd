# Which layer may include which: checked over the whole source tree, and the check itself checked
# against small trees.
add_test(NAME include_layers COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/layers/check.py ${CMAKE_SOURCE_DIR})
add_test(NAME include_layers_self_test COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_test.py)
set_tests_properties(include_layers include_layers_self_test PROPERTIES LABELS unit)
