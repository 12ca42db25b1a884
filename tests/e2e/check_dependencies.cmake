# Run by ctest before the end-to-end tests (cmake -P): fails, saying what is
# missing, when node or the npm packages are absent, so that a test run without
# them fails instead of passing without its end-to-end part.
#   NODE_PROGRAM: the node found at configure time; E2E_DIR: tests/e2e.
if(NOT NODE_PROGRAM OR NOT EXISTS "${NODE_PROGRAM}")
  message(FATAL_ERROR "pruebas e2e: falta node (instálelo con scripts/install_deps.sh y vuelva a configurar)")
endif()
if(NOT EXISTS "${E2E_DIR}/node_modules/@modelcontextprotocol/sdk/package.json")
  message(FATAL_ERROR "pruebas e2e: faltan los paquetes npm; ejecute 'npm ci' en ${E2E_DIR} (scripts/test.sh lo hace)")
endif()
