# fish completion for quelvan-cli: options, a number of jobs up to the
# processors there are, folders after -o, any file after --files-from, and
# otherwise only the pictures the tool reads (BMP, PPM, PGM, PNM and PAM
# names, in any case) and folders.

# The usual file completions of the word at the cursor, kept when they are
# folders or pictures.
function __quelvan_cli_pictures
    set -l token (commandline -ct)
    for item in (complete -C "__fish_command_without_completions $token")
        set -l path (string split -f1 \t -- $item)
        string match -qri -- '(/|\.(bmp|ppm|pgm|pnm|pam))$' $path; and printf '%s\n' $item
    end
end

# Folders for -o DIR, -oDIR and --output-dir=DIR.
function __quelvan_cli_folders
    __fish_complete_directories (string replace -r -- '^(-o|--output-dir=)' '' (commandline -ct))
end

function __quelvan_cli_job_counts
    set -l processors (nproc 2>/dev/null)
    string match -qr '^[1-9][0-9]*$' -- "$processors"; or set processors 1
    seq 1 $processors
end

complete -c quelvan-cli -f -a '(__quelvan_cli_pictures)'
complete -c quelvan-cli -s n -l dry-run -d 'Report what would be written, write nothing'
complete -c quelvan-cli -s r -l recursive -d 'Process the pictures below the folders given'
complete -c quelvan-cli -s o -l output-dir -x -a '(__quelvan_cli_folders)' -d 'Write the new files into a folder, keep the originals'
complete -c quelvan-cli -l force -d 'With -o, replace files that exist in the folder'
complete -c quelvan-cli -s p -l preserve -d 'Keep the access and modification times'
complete -c quelvan-cli -l only-smaller -d 'Leave a file whose new version would not be smaller'
complete -c quelvan-cli -s j -l jobs -x -a '(__quelvan_cli_job_counts)' -d 'Process up to N files at once'
complete -c quelvan-cli -s q -l quiet -d 'Print only errors and the summary'
complete -c quelvan-cli -s v -l verbose -d 'Say which check refused a file that was not read'
complete -c quelvan-cli -l json -d 'Print one JSON object per file and one for the summary'
complete -c quelvan-cli -l files-from -r -F -d 'Also process the files named in a list (- for standard input)'
complete -c quelvan-cli -s 0 -l null -d 'Names in the list end with a NUL byte, not a line feed'
complete -c quelvan-cli -l help -d 'Print the help and exit'
complete -c quelvan-cli -l version -d 'Print the version and exit'
