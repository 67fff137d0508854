# Builds the page (web/) into OUT_DIR with Vite and touches STAMP.
# cmake -DWEB_DIR=... -DOUT_DIR=... -DSTAMP=... [-DSERVICE_URL=...] -P build_page.cmake
# SERVICE_URL, when not empty, replaces VITE_QVX_SERVICE_URL of web/.env.
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR
    "The page's npm modules are missing (${WEB_DIR}/node_modules). "
    "Run scripts/install-deps.sh, which runs `npm ci` in web/, then build again.")
endif()
find_program(QVX_NPM npm)
if(NOT QVX_NPM)
  message(FATAL_ERROR "npm was not found: run scripts/install-deps.sh to install Node.js.")
endif()
if(SERVICE_URL)
  set(ENV{VITE_QVX_SERVICE_URL} "${SERVICE_URL}")
else()
  unset(ENV{VITE_QVX_SERVICE_URL})
endif()
execute_process(
  COMMAND "${QVX_NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Building the page failed (npm run build in ${WEB_DIR}).")
endif()
file(TOUCH "${STAMP}")
