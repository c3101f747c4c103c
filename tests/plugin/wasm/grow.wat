;; Grows its memory by 2,000 pages (past every limit) and says what it got:
;; {"grow":"refused"} when memory.grow answered -1.
(module (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1 65536)
  (data (i32.const 64) "{\"grow\":\"refused\"}")
  (data (i32.const 128) "{\"grow\":\"granted\"}")
  (func $out (param $fd i32) (param $p i32) (param $n i32)
    (i32.store (i32.const 0) (local.get $p)) (i32.store (i32.const 4) (local.get $n))
    (drop (call $fd_write (local.get $fd) (i32.const 0) (i32.const 1) (i32.const 8))))
  (func (export "_start")
    (if (i32.eq (memory.grow (i32.const 2000)) (i32.const -1))
      (then (call $out (i32.const 1) (i32.const 64) (i32.const 18)))
      (else (call $out (i32.const 1) (i32.const 128) (i32.const 18))))))
