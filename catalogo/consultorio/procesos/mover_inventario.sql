-- Sin el insumo no se escribe nada; el disparador ajusta la existencia.
INSERT INTO consultorio_inventario_mov (id_inventario, tipo, cantidad, costo, comentario, fecha)
SELECT id, :tipo, :cantidad, :costo, COALESCE(:comentario, ''), datetime('now', 'localtime')
FROM consultorio_inventario
WHERE id = :id_inventario
RETURNING id, id_inventario, tipo, cantidad;
