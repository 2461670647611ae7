# Run by CPack on the staged files: drops the compiler's notes that a plain strip leaves in
# the program, as Debian's own packaging does.
execute_process(COMMAND "${CPACK_QUILLBOX_STRIP}" --remove-section=.comment --remove-section=.note
                        "${CPACK_TEMPORARY_DIRECTORY}${CPACK_QUILLBOX_PROGRAM}"
                COMMAND_ERROR_IS_FATAL ANY)
