# A per-user installation: one program folder holds Quillbox, its manual and Qt's
# Russian texts (so "Path" and the updater find everything in one place, no root needed),
# and the desktop entries and icons go where the user's applications menu looks.
#   cmake --install build/release        (the release preset installs under ~/.local)
set(QUILLBOX_PROGRAM_DIR "lib/quillbox" CACHE STRING "Program folder, relative to the install prefix")

install(TARGETS Quillbox RUNTIME DESTINATION ${QUILLBOX_PROGRAM_DIR})
install(FILES ${CMAKE_BINARY_DIR}/Manual.pdf DESTINATION ${QUILLBOX_PROGRAM_DIR})
foreach(size 16 32 48 256)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/quillbox-${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME quillbox.png)
endforeach()

find_file(QUILLBOX_QTBASE_RU qtbase_ru.qm PATHS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}
          /usr/share/qt6/translations NO_DEFAULT_PATH)
if(QUILLBOX_QTBASE_RU)
    install(FILES ${QUILLBOX_QTBASE_RU} DESTINATION ${QUILLBOX_PROGRAM_DIR}/translations)
endif()

# The desktop entries name the program folder by its absolute path, known only at install time.
foreach(entry quillbox quillbox-manual)
    install(CODE "
        set(QUILLBOX_INSTALL_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUILLBOX_PROGRAM_DIR}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/assets/${entry}.desktop\"
                       \"${CMAKE_BINARY_DIR}/desktop/${entry}.desktop\" @ONLY)
        file(INSTALL \"${CMAKE_BINARY_DIR}/desktop/${entry}.desktop\"
             DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\")")
endforeach()
