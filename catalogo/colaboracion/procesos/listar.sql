SELECT t.id, t.titulo, t.descripcion, t.estado, t.autor, t.donativo, t.archivos,
       (SELECT COUNT(*) FROM colaboracion_comentarios c WHERE c.id_tarea = t.id) AS comentarios,
       t.fecha AS fecha_ms,
       t.actualizada AS actualizada_ms
FROM colaboracion_tareas t
WHERE :estado IS NULL OR t.estado = :estado
ORDER BY t.actualizada DESC, t.id DESC
LIMIT 200;
