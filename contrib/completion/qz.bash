# Bash completion of qz, unqz and qzcat: their options, the values of those
# that take one, and the files each mode works on (compressed files for
# -d, -t and -l, and for unqz and qzcat).
_qz() {
    local cur prev words cword
    _init_completion -s 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }

    case $prev in
        -T | --threads)
            COMPREPLY=($(compgen -W '0 1 2 4 8 16' -- "$cur"))
            return
            ;;
        -B | --block-size)
            COMPREPLY=($(compgen -W '256K 512K 1M 2M 3M 4M' -- "$cur"))
            return
            ;;
        -S | --suffix)
            return
            ;;
        -o)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-z --compress -d --decompress --uncompress -t --test
            -l --list -c --stdout --to-stdout -o -k --keep --rm -f --force -r
            --recursive -S --suffix= -1 -2 -3 -4 -5 -6 -7 -8 -9 --fast --best
            -B --block-size= -T --threads= -v --verbose -q --quiet -h --help
            -V --version' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi

    local suffix=.qz decompress=
    [[ ${words[0]##*/} == unqz || ${words[0]##*/} == qzcat ]] && decompress=1
    local i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -S | --suffix) suffix=${words[i + 1]} ;;
            --suffix=*) suffix=${words[i]#--suffix=} ;;
            -z | --compress) decompress= ;;
            --decompress | --uncompress | --test | --list) decompress=1 ;;
            --*) ;;
            -*[dtl]*) decompress=1 ;;
        esac
    done

    compopt -o filenames 2>/dev/null
    if [[ $decompress ]]; then
        COMPREPLY=($(compgen -f -X "!*${suffix//\*/\\*}" -- "$cur") $(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -X "*${suffix//\*/\\*}" -- "$cur") $(compgen -d -- "$cur"))
    fi
} && complete -F _qz qz unqz qzcat
