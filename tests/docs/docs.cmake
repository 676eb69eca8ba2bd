# Every relative link in README.md and docs/ reaches a file and, where it names one, a heading;
# the check itself is checked against small trees.
add_test(NAME doc_links COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_links.py ${CMAKE_SOURCE_DIR})
add_test(NAME doc_links_self_test COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_links_test.py)
set_tests_properties(doc_links doc_links_self_test PROPERTIES LABELS unit)
