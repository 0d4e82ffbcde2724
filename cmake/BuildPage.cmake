# cmake -DNPM=... -DNODE=... -DFRONTEND=... -DOUT=... -DSTAMP=... -P BuildPage.cmake
# Builds the page into OUT and touches STAMP. Fails with a clear message when
# Node.js, npm or the page's dependencies are missing.
if(NOT NPM OR NOT EXISTS "${NPM}" OR NOT NODE OR NOT EXISTS "${NODE}")
  message(FATAL_ERROR
    "Building the page needs Node.js and npm, which were not found when the build was configured. "
    "Run scripts/bootstrap (or install nodejs and npm), then configure again.")
endif()
if(NOT EXISTS "${FRONTEND}/node_modules/.package-lock.json")
  message(FATAL_ERROR
    "The page's npm dependencies are not installed (${FRONTEND}/node_modules). "
    "Run scripts/bootstrap, or `npm ci` in ${FRONTEND}.")
endif()
execute_process(
  COMMAND "${NPM}" run build --silent -- --outDir "${OUT}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FRONTEND}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${FRONTEND} (${rc})")
endif()
if(NOT EXISTS "${OUT}/index.html")
  message(FATAL_ERROR "npm run build left no index.html in ${OUT}")
endif()
file(TOUCH "${STAMP}")
