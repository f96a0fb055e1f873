# The folder order of src/layers.txt holds for every include, and the check
# itself catches an upward include.
add_test(NAME layers_include_order
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/layers/check_layers.sh ${PROJECT_SOURCE_DIR}/src)
add_test(NAME layers_check_catches_an_upward_include
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/layers/check_catches_upward_include.sh
                 ${PROJECT_SOURCE_DIR}/tests/layers/check_layers.sh)
