# digiKam, Batch Queue Manager, tool "User Shell Script": the script's text.
# digiKam gives the input and output file names in INPUT and OUTPUT; the
# output is a file digiKam has already made (hence --overwrite) whose
# extension names the format chosen as the tool's output type.
korvane sharpen "$INPUT" "$OUTPUT" --overwrite --quiet
